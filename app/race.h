// The application's race: robot 0 is the application object's own, the others stand behind
// it in a grid, two abreast, or a batch on its very start (sim/race.h steps them).
#pragma once

#include "app/app.h"
#include "sim/race.h"

#include <string>

/// Builds `count - 1` robots behind `app`'s, each coloured, each with the built-in autopilot
/// and a telemetry file next to robot 0's (`Crace::telemetry_path(…, i)`), and lets all see
/// each other. False, with one line in `error`, when the grid does not fit between the walls or
/// a telemetry file cannot be made. With one robot nothing changes. Without `open_files` no
/// telemetry file is made yet (`open_telemetry_files` does it later).
bool build_race(Crace& race, Capp& app, int count, std::string& error, bool open_files = true);
/// A batch instead: `count - 1` more robots on robot 0's very start, that neither see nor touch
/// each other nor robot 0 (each runs as if alone; only its noise stream differs).
bool build_batch(Crace& race, Capp& app, int count, std::string& error, bool open_files = true);
/// Every robot's telemetry file not made yet, robot 0's first. False at the first that cannot
/// be made: robot 0's says so on the console, another's in `error`.
bool open_telemetry_files(Crace& race, Capp& app, std::string& error);

/// The archive's entry `name` as a line, "x z" (with `with_speed`, "x z speed") a point; null
/// when it has none, or when it cannot be used: then one console line says so, ending with
/// `without` (what is then not done).
std::shared_ptr<const Ccentre_line> load_archive_line(Capp& app, const char* name, bool with_speed, const char* what,
                                                      const char* without);
/// `opponents` on the track of `race` (a race or a lone robot's, not a batch), each from its
/// distance ahead of robot 0's start along `line`. False, with the reason in `error` (for the
/// first opponent's line), when they cannot drive there.
bool add_opponents(Crace& race, Capp& app, const std::vector<Sopponent>& opponents,
                   std::shared_ptr<const Ccentre_line> line, std::string& error);

/// How far the corridor reaches on each side of `line`: rays at 50 mm over the floor against
/// the walls and the track's obstacles, every 250 mm along it.
Scorridor measure_corridor(Capp& app, const Ccentre_line& line);
/// What draws the episodes `r` (read from the file `name`) asks for on `app`'s track, its
/// obstacles along `line`; null, with one line in `error` ("NAME, line N: reason"), when a
/// range does not fit the robot or the episode of `first_seed` finds no place for them all.
std::shared_ptr<const Cepisode_drawer> make_episode_drawer(Capp& app, const Srandomisation& r, const std::string& name,
                                                           std::shared_ptr<const Ccentre_line> line,
                                                           std::uint64_t first_seed, std::string& error);
/// Randomised episodes for the robots of `race` (a lone robot or a batch): robot i draws its
/// first from `seeds[i]`; nodes to show the drawn obstacles in pictures and videos.
void randomise_race(Crace& race, Capp& app, std::shared_ptr<const Cepisode_drawer> drawer,
                    const std::vector<std::uint64_t>& seeds);

/// A texture of robot `index`'s colour, made once per driver.
irr::video::ITexture* robot_colour_texture(irr::video::IVideoDriver* driver, int index);
