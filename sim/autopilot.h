// The autopilot interface and the basic lidar-centring implementation.
#pragma once

#include <irrlicht.h>

/// What the frame loop and the engage key hand to the autopilot.
struct Sautopilot_input {
    irr::u32 start;          ///< 1 on the call made when the autopilot is engaged
    irr::u32 time;           ///< device time, ms
    irr::f32 left;           ///< lidar distances, mm; 0 = nothing within range
    irr::f32 right;
    irr::f32 front;
    irr::f32 top;
    irr::f32 speed;          ///< robot speed, mm/s
    irr::f32 manual_steering;
    irr::f32 manual_throttle;
};

class Cautopilot {
public:
    virtual ~Cautopilot() = default;
    /// Writes command[0] = steering, command[1] = throttle, both -1..1.
    virtual void control(const Sautopilot_input& input, irr::f32 command[2]) = 0;
    /// After `control`: true, with the command in physical units, when that is what it gave
    /// (the robot turns it into steering and throttle); false for `command` as it is.
    virtual bool physical(struct Sackermann_command&) { return false; }
};

/// Steers toward the middle between the Left and Right readings; slows down in bends.
class Cbasic_autopilot : public Cautopilot {
public:
    void control(const Sautopilot_input& input, irr::f32 command[2]) override;
};
