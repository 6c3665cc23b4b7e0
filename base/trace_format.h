// The trace's columns, defined once: the writer's header and the reader's expectations (and
// tools/zurido-plot's, which a test holds to these).
#pragma once

namespace trace_format {

/// A run's trace: one line per step.
inline constexpr const char* header = "time_ms,x_mm,z_mm,heading_deg,speed_mm_s,yaw_rate_rad_s,steering,throttle,"
                                      "left_mm,right_mm,front_mm,top_mm,laps,contact,clearance_mm\n";
/// A race's: one line per robot and step, the robot first and its contact with others last.
inline constexpr const char* race_header =
    "robot,time_ms,x_mm,z_mm,heading_deg,speed_mm_s,yaw_rate_rad_s,steering,throttle,"
    "left_mm,right_mm,front_mm,top_mm,laps,contact,clearance_mm,robot_contact,robot_clearance_mm,nearest_robot\n";

/// A run with obstacles adds these three right after the columns above: the contact with, the
/// gap to and the index of the nearest obstacle.
inline constexpr const char* obstacle_columns[3] = {"obstacle_contact", "obstacle_clearance_mm", "nearest_obstacle"};

/// A robot whose motion model slides adds these two, right after the columns above: the
/// side-slip angle and the front wheels' steering angle, degrees, positive to the right.
inline constexpr const char* slip_column = "slip_angle_deg";
inline constexpr const char* steer_column = "steer_angle_deg";

/// A described robot's further columns follow: "NAME_mm" per further beam, "scan_NAME" per
/// scanner (its distances separated by spaces).
inline constexpr const char* beam_suffix = "_mm";
inline constexpr const char* scan_prefix = "scan_";

} // namespace trace_format
