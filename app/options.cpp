/*
 * Turns the command lines of the windowless runner and of the window program into their option
 * structs. Both parsers hand a table and a callback to scan, which walks the arguments with
 * getopt_long and calls back for each option; the value helpers read getopt's global optarg, so
 * they work only inside that callback. Rules that tie options together are checked after the scan,
 * because options may come in any order. The first failure ends the parse with false and a message
 * in error, and the struct may by then be partly filled. Fields whose options are not given keep
 * the value the caller passed in.
 */
#include "app/options.h"

#include "link/server.h"
#include "base/console_text.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <getopt.h>
#include <limits>

// The text repeats limits that parse_run_options enforces, such as 1 to 100 for --step and 1 to 16
// for --robots, so a changed limit has to be changed in both places. It is one string literal: the
// caller has nothing to free.
const char* run_usage()
{
    return "Usage: zurido-run [OPTION]...\n"
           "Runs the simulator without a window: the autopilot drives from the start on a fixed\n"
           "clock, as fast as the machine goes, until the lap count or the time is reached.\n"
           "\n"
           "  --step MS          simulated milliseconds per step, 1 to 100 (default 10)\n"
           "  --laps N           stop after N laps (default 5)\n"
           "  --time SECONDS     stop after this much simulated time (default 120)\n"
           "  --seed N           give each lidar its own noise stream derived from N\n"
           "                     (default: the standard noise sequence)\n"
           "  --archive PATH     resource archive (default sim.pk3)\n"
           "  --telemetry PATH   telemetry file (default telemetry_file.csv)\n"
           "  --no-telemetry     write no telemetry file\n"
           "  --robot FILE       drive the robot FILE describes (default: the archive's, else\n"
           "                     the design's robot; see docs/robot-format.md)\n"
           "  --obstacles FILE   boxes and cylinders on the track for this run, besides the\n"
           "                     archive's (see docs/track-format.md)\n"
           "  --randomise FILE   a new episode at each reset (a robot alone or a batch): the\n"
           "                     robot's constants and obstacles drawn as FILE says (see\n"
           "                     docs/track-format.md)\n"
           "  --contact MODE     what touching a wall or an obstacle does: pass (default:\n"
           "                     nothing), stop (the robot stops there until a reset) or push\n"
           "                     (it is pushed back out, slowed by its file's contact values)\n"
           "  --trace PATH       also write one CSV line per step: position, heading, motion,\n"
           "                     commands, distances, laps, wall contact and clearance\n"
           "  --summary PATH     also write a JSON summary of the run\n"
           "  --mcap PATH        also write the run as MCAP (poses, frames, scans, the track,\n"
           "                     laps and contacts), for robotics tools\n"
           "  --video PATH       also write a video of the run (.mp4, .mkv or .avi), 30 frames per\n"
           "                     simulated second, drawn without a display\n"
           "  --video-view VIEW  onboard (a robot's on-board camera), follow (behind a robot,\n"
           "                     the default) or above (the whole circuit from above)\n"
           "  --video-size WxH   the video's size in pixels (default 640x360)\n"
           "  --video-robot N    the robot the view rides on or follows (default 0)\n"
           "  --stop-on-contact  end the run when the robot touches a wall (or another robot)\n"
           "  --robots N         race N robots, 1 to 16 (default 1): they start in a grid behind\n"
           "                     the start, two abreast; the race ends when the leader has done\n"
           "                     its laps and every other robot has crossed the line once more\n"
           "  --pilot listen[:PORT]\n"
           "                     an autopilot in another process drives: listen on PORT (default\n"
           "                     5555, 0 for any free one) and wait for each of its answers\n"
           "  --pilot-address ADDRESS\n"
           "                     listen on this address (IPv4, IPv6 or localhost) instead of\n"
           "                     127.0.0.1; any other than loopback lets other machines drive\n"
           "  --apart            with --robots: a batch of up to 256 robots that neither see nor\n"
           "                     touch each other, all on the start; robot i runs as if alone\n"
           "                     with seed S+i (--seed S; unseeded: robot 0 as always, robot i\n"
           "                     with seed i)\n"
           "  --threads T        a batch's robots step on T threads (default: one per core the\n"
           "                     process may run on); the results are the same whatever T\n"
           "  --pilots K         with --pilot and --robots: robots 0 to K-1 are driven by clients,\n"
           "                     the others by the built-in autopilot (default: all)\n"
           "  --pilot-wait SECONDS     how long to wait for the autopilot to connect (default 30)\n"
           "  --pilot-timeout SECONDS  how long to wait for each answer (default 10)\n"
           "  --help             show this text\n"
           "  --version          show the version\n"
           "\n"
           "Exit codes: 0 lap count or time reached; 1 start-up failed or an output file could not\n"
           "be written; 2 bad arguments (nothing run); 3 stopped at a wall contact\n"
           "(--stop-on-contact); 4 no autopilot connected in time; 5 the autopilot disconnected or\n"
           "did not answer in time; 130 interrupted (the files are complete).\n";
}

// The limits here are those of parse_window_options and differ in places from the runner's: a port
// starts at 1, where --pilot also takes 0.
const char* window_usage()
{
    return "Usage: zurido [OPTION]...\n"
           "Opens the simulator's window: drive the robot with a joystick, let the autopilot drive\n"
           "(F3), time laps through the arch. Without options it runs as it always has.\n"
           "\n"
           "  --archive PATH        resource archive (default sim.pk3)\n"
           "  --telemetry PATH      telemetry file (default telemetry_file.csv)\n"
           "  --robot FILE          drive the robot FILE describes (see docs/robot-format.md)\n"
           "  --obstacles FILE      boxes and cylinders on the track, besides the archive's\n"
           "  --contact MODE        pass (default), stop or push: what touching a wall does\n"
           "  --trace PATH          also write one CSV line per frame, as zurido-run --trace\n"
           "  --autopilot-port PORT an autopilot in another process may drive: listen on\n"
           "                        127.0.0.1:PORT (1 to 65535); F3 hands it the wheel\n"
           "  --frame-step MS       each frame moves the simulation on by exactly MS (1 to 100)\n"
           "                        instead of following the clock\n"
           "  --robots N            race N robots, 1 to 16: robot 0 is yours (keys, joystick),\n"
           "                        the others drive themselves; F3 starts every autopilot, F11\n"
           "                        again rides on the next robot\n"
           "  --mcap PATH           with --replay: write the replay as MCAP instead of showing it,\n"
           "                        as zurido-run --mcap writes a run\n"
           "  --video PATH          with --replay: render the replay into a video file instead\n"
           "                        of a window, as zurido-run --video (--video-view,\n"
           "                        --video-size and --video-robot as there)\n"
           "  --replay RUN...       play recorded runs again instead (a trace, or a run's folder\n"
           "                        holding trace.csv); several play side by side. Space pauses,\n"
           "                        Left/Right step, +/- speed, Home restarts, N next contact\n"
           "  --help                show this text\n"
           "  --version             show the version\n"
           "\n"
           "Exit codes: 0 the window was closed; 1 start-up failed or a run to replay cannot be\n"
           "read; 2 bad arguments (nothing run).\n";
}

namespace {

// Reads decimal digits and nothing else, up to and including max. out is written only on success.
// Leading zeros are fine: "007" gives 7.
bool parse_whole(const char* text, unsigned long long max, unsigned long long& out)
{
    if (!text || !*text)
        return false;
    // strtoull alone would skip leading blanks and take a sign, turning "-1" into the largest
    // value; refusing everything but digits first rules that out.
    for (const char* p = text; *p; ++p)
        if (*p < '0' || *p > '9')
            return false;
    errno = 0;
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    // ERANGE is needed besides v > max: when max is the type's own largest value, as for --seed,
    // an overflowing number comes back as exactly max and would pass the comparison.
    if (errno == ERANGE || *end || v > max)
        return false;
    out = v;
    return true;
}

// getopt_long over the whole command line; `take` handles one option and its value (optarg)
// and returns false after setting `error`. Positional arguments are refused.
bool scan(int argc, char** argv, const option* longs, std::string& error, const std::function<bool(int)>& take,
          std::vector<std::string>* rest = nullptr)
{
    optind = 0; // a full restart of getopt's scan, so it can parse more than once per process
    // Keeps getopt from printing its own messages; the caller gets the text in error instead.
    opterr = 0;
    for (;;) {
        int index = -1;
        // There are no short options. The leading colon makes getopt_long return ':' for a missing
        // value, which would otherwise come back as '?' like an unknown option. A long name may be
        // shortened as long as it stays unambiguous, and an exact match such as --video wins over
        // the longer names that begin with it.
        const int c = getopt_long(argc, argv, ":", longs, &index);
        if (c == -1)
            break;
        // Comes up only when the option is the last word. In "--step --laps" the second word is
        // taken as the value of --step, and it is then the callback that refuses it.
        if (c == ':') {
            error = std::string(argv[optind - 1]) + " needs a value";
            return false;
        }
        // Besides unknown names this covers an ambiguous abbreviation and a value given to an
        // option that takes none, such as --help=1.
        if (c == '?') {
            error = std::string("unknown option '") + argv[optind - 1] + "' (see --help)";
            return false;
        }
        if (!take(c))
            return false;
    }
    // By default GNU getopt has moved the positional arguments behind the options by now, so they
    // stand from optind to the end. With rest they are handed to the caller to judge; without it
    // the first one is an error. The else belongs to if (rest), as the loop between them holds no
    // if of its own.
    if (rest)
        for (int i = optind; i < argc; ++i)
            rest->push_back(argv[i]);
    else if (optind < argc) {
        error = std::string("unexpected argument '") + argv[optind] + "' (see --help)";
        return false;
    }
    return true;
}

// --contact: pass (the default: nothing stops a robot), stop or push.
bool contact_value(std::string& contact, std::string& error)
{
    const std::string v = optarg;
    if (v != "pass" && v != "stop" && v != "push") {
        error = "--contact is pass, stop or push, not '" + console_text(v, 40) + "'";
        return false;
    }
    // Stored only once it has passed, so the field never holds a word other than the three through
    // this path.
    contact = v;
    return true;
}

// Refuses an empty name, as from "--trace=", because the parsers below read an empty path as an
// option that was not given. Whether the file exists or can be opened is not looked at here.
bool path_value(const char* name, std::string& field, std::string& error)
{
    if (!*optarg) {
        error = std::string("--") + name + " needs a file name";
        return false;
    }
    field = optarg;
    return true;
}

// Reads optarg and completes the message from what: --robots 17 in the window program gives
// "--robots must be a whole number from 1 to 16, not '17'". Below min, out has already been
// overwritten, so callers use it only after true.
bool whole_value(const char* name, const char* what, unsigned long long min, unsigned long long max,
                 unsigned long long& out, std::string& error)
{
    if (parse_whole(optarg, max, out) && out >= min)
        return true;
    error = std::string("--") + name + " must be " + what + " from " + std::to_string(min) + " to " +
            std::to_string(max) + ", not '" + optarg + "'";
    return false;
}

// Takes what strtod takes, so "0.5" and "1e3" are both fine. The range is above 0 up to and
// including max, and field changes only on success.
bool seconds_value(const char* name, double max, double& field, std::string& error)
{
    char* end = nullptr;
    errno = 0;
    const double v = *optarg ? std::strtod(optarg, &end) : 0;
    // The order matters: for an empty value strtod is not called and end stays null, so *optarg
    // has to be tested before *end. isfinite is needed because strtod also reads "inf" and "nan",
    // and a NaN would slip through both comparisons after it.
    if (!*optarg || *end || errno == ERANGE || !std::isfinite(v) || v <= 0 || v > max) {
        // max goes through long long because std::to_string of a double adds six decimals: the
        // message says 86400, not 86400.000000.
        error = std::string("--") + name + " must be a number of seconds above 0 and at most " +
                std::to_string(static_cast<long long>(max)) + ", not '" + optarg + "'";
        return false;
    }
    field = v;
    return true;
}

// --video (0), --video-size (1), --video-view (2), --video-robot (3). `companion` names the
// last option other than --video given, for the check that --video came too.
bool video_value(int which, Svideo_options& v, const char*& companion, std::string& error)
{
    unsigned long long whole = 0, high = 0;
    const std::string text = optarg;
    // Callers pass c - VIDEO, so in both parsers' enums VIDEO, VIDEO_SIZE, VIDEO_VIEW and
    // VIDEO_ROBOT must follow one another in this order. An option put between them would send
    // values to the wrong case.
    switch (which) {
    case 0:
        return path_value("video", v.path, error);
    case 1: {
        // WIDTHxHEIGHT, even numbers as the encoder takes them.
        const size_t x = text.find('x');
        // For "640x360" the x is at 3, leaving "640" and "360". The test for npos comes first,
        // since npos + 1 wraps to 0 and would parse the whole text as the height. A second x, as
        // in "640x360x2", stays in the height and fails there as not a digit.
        if (x == std::string::npos || !parse_whole(text.substr(0, x).c_str(), 1920, whole) ||
            !parse_whole(text.substr(x + 1).c_str(), 1080, high) || whole < 16 || high < 16 || whole % 2 || high % 2) {
            error = "--video-size must be WIDTHxHEIGHT, even numbers from 16x16 to 1920x1080, not '" + text + "'";
            return false;
        }
        v.width = static_cast<unsigned>(whole);
        v.height = static_cast<unsigned>(high);
        // Points to a string literal, so it stays valid after the callback returns.
        companion = "--video-size";
        return true;
    }
    case 2:
        if (text != "onboard" && text != "follow" && text != "above") {
            error = "--video-view must be onboard, follow or above, not '" + text + "'";
            return false;
        }
        v.view = text;
        companion = "--video-view";
        return true;
    default:
        // 255 is the highest index a batch of 256 robots can have. Whether the run has that many
        // robots is not known until the scan is over, so parse_run_options compares the two then.
        if (!whole_value("video-robot", "a whole number", 0, 255, whole, error))
            return false;
        v.robot = static_cast<unsigned>(whole);
        companion = "--video-robot";
        return true;
    }
}

} // namespace

bool parse_run_options(int argc, char** argv, Srun_options& o, std::string& error)
{
    // Numbering from 1000 keeps the options clear of what getopt_long returns on its own: -1 at
    // the end, and the character codes of ':' and '?'.
    enum {
        STEP = 1000, LAPS, TIME, SEED, ARCHIVE, TELEMETRY, ROBOT_FILE, TRACE, SUMMARY, STOP_ON_CONTACT, HELP, VERSION,
        PILOT, PILOT_ADDRESS, PILOT_WAIT, PILOT_TIMEOUT, ROBOTS, PILOTS, APART, THREADS, NO_TELEMETRY, VIDEO,
        VIDEO_SIZE, VIDEO_VIEW, VIDEO_ROBOT, OBSTACLES, CONTACT, RANDOMISE, MCAP
    };
    // The null third column makes getopt_long return the fourth, the enum value that the switch
    // below tests. The row of nulls ends the table; getopt_long reads on until it finds it, so new
    // options go above it.
    static const option longs[] = {
        {"step", required_argument, nullptr, STEP},
        {"contact", required_argument, nullptr, CONTACT},
        {"obstacles", required_argument, nullptr, OBSTACLES},
        {"randomise", required_argument, nullptr, RANDOMISE},
        {"mcap", required_argument, nullptr, MCAP},
        {"laps", required_argument, nullptr, LAPS},
        {"time", required_argument, nullptr, TIME},
        {"seed", required_argument, nullptr, SEED},
        {"archive", required_argument, nullptr, ARCHIVE},
        {"telemetry", required_argument, nullptr, TELEMETRY},
        {"no-telemetry", no_argument, nullptr, NO_TELEMETRY},
        {"robot", required_argument, nullptr, ROBOT_FILE},
        {"trace", required_argument, nullptr, TRACE},
        {"summary", required_argument, nullptr, SUMMARY},
        {"stop-on-contact", no_argument, nullptr, STOP_ON_CONTACT},
        {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, VERSION},
        {"pilot", required_argument, nullptr, PILOT},
        {"pilot-address", required_argument, nullptr, PILOT_ADDRESS},
        {"pilot-wait", required_argument, nullptr, PILOT_WAIT},
        {"pilot-timeout", required_argument, nullptr, PILOT_TIMEOUT},
        {"robots", required_argument, nullptr, ROBOTS},
        {"pilots", required_argument, nullptr, PILOTS},
        {"apart", no_argument, nullptr, APART},
        {"threads", required_argument, nullptr, THREADS},
        {"video", required_argument, nullptr, VIDEO},
        {"video-size", required_argument, nullptr, VIDEO_SIZE},
        {"video-view", required_argument, nullptr, VIDEO_VIEW},
        {"video-robot", required_argument, nullptr, VIDEO_ROBOT},
        {nullptr, 0, nullptr, 0},
    };
    const char* pilot_only = nullptr; // an option that means something only with --pilot
    const char* video_only = nullptr; // ... only with --video
    // Kept apart from o.telemetry, whose content cannot tell a path given on the command line from
    // one that was there before, nor show that both options were used.
    bool telemetry_given = false, no_telemetry = false;
    // The value as typed, for a message that is only written after the scan, when optarg no longer
    // points to it.
    std::string robots_text;
    // Always returns false, so a check can set the message and leave in one statement.
    auto bad = [&](const std::string& text) {
        error = text;
        return false;
    };
    const bool ok = scan(argc, argv, longs, error, [&](int c) {
        unsigned long long whole = 0;
        switch (c) {
        case STEP:
            if (!parse_whole(optarg, 100, whole) || whole < 1)
                return bad(std::string("--step must be a whole number of milliseconds from 1 to 100, not '") + optarg + "'");
            o.step_ms = static_cast<unsigned>(whole);
            break;
        case LAPS:
            if (!parse_whole(optarg, 1000000, whole) || whole < 1)
                return bad(std::string("--laps must be a whole number from 1 to 1000000, not '") + optarg + "'");
            o.laps = static_cast<unsigned>(whole);
            break;
        // The limit of 1,000,000 seconds is 1,000,000,000 ms, while 32 bits reach 4,294,967,295.
        case TIME:
            // The engine's clock counts milliseconds in 32 bits: keep well inside it.
            if (!seconds_value("time", 1000000, o.time_s, error))
                return false;
            break;
        case PILOT: {
            const std::string v = optarg;
            const bool plain = v == "listen";
            // compare is fine with a value shorter than seven characters: it compares what there
            // is and finds a difference. "listen:" is seven long, so the port's digits start at
            // v.c_str() + 7; with nothing after the colon parse_whole refuses it.
            const bool with_port = v.compare(0, 7, "listen:") == 0;
            if (!plain && !with_port)
                return bad("--pilot must be listen or listen:PORT, not '" + v + "'");
            // A plain "listen" leaves the port as it is, so it keeps the one already in o,
            // including one set by an earlier --pilot listen:PORT.
            if (with_port) {
                if (!parse_whole(v.c_str() + 7, 65535, whole))
                    return bad("--pilot must be listen or listen:PORT with PORT from 0 to 65535, not '" + v + "'");
                o.pilot_port = static_cast<unsigned>(whole);
            }
            o.pilot = true;
            break;
        }
        case PILOT_ADDRESS:
            if (!check_listen_address(optarg, error))
                return false;
            o.pilot_address = optarg;
            pilot_only = "--pilot-address";
            break;
        case PILOT_WAIT:
            if (!seconds_value("pilot-wait", 86400, o.pilot_wait_s, error))
                return false;
            pilot_only = "--pilot-wait";
            break;
        case PILOT_TIMEOUT:
            if (!seconds_value("pilot-timeout", 86400, o.pilot_timeout_s, error))
                return false;
            pilot_only = "--pilot-timeout";
            break;
        case ROBOTS:
            // The range depends on --apart, which may come later: checked after the scan.
            robots_text = optarg;
            // 0 marks a value that no run accepts, such as "abc" or 300, and is refused after the
            // scan. 20 is kept as 20, since only --apart decides whether it is allowed.
            if (!parse_whole(optarg, 256, whole) || whole < 1)
                whole = 0;
            o.robots = static_cast<unsigned>(whole);
            break;
        case APART:
            o.apart = true;
            break;
        case THREADS:
            if (!whole_value("threads", "a whole number", 1, 256, whole, error))
                return false;
            o.threads = static_cast<unsigned>(whole);
            break;
        case PILOTS:
            if (!whole_value("pilots", "a whole number", 1, 256, whole, error))
                return false;
            o.pilots = static_cast<unsigned>(whole);
            pilot_only = "--pilots";
            break;
        case SEED:
            if (!parse_whole(optarg, std::numeric_limits<std::uint64_t>::max(), whole))
                return bad(std::string("--seed must be a whole number from 0 to 18446744073709551615, not '") +
                           optarg + "'");
            // A separate flag, because 0 is a valid seed and so cannot stand for "no seed given".
            o.seeded = true;
            o.seed = whole;
            break;
        case ARCHIVE:
            if (!path_value("archive", o.archive, error))
                return false;
            break;
        case TELEMETRY:
            if (!path_value("telemetry", o.telemetry, error))
                return false;
            telemetry_given = true;
            break;
        case NO_TELEMETRY:
            // Clearing the path is the one way to an empty name here, as path_value refuses one
            // from --telemetry.
            o.telemetry.clear();
            no_telemetry = true;
            break;
        case ROBOT_FILE:
            if (!path_value("robot", o.robot, error))
                return false;
            break;
        case OBSTACLES:
            if (!path_value("obstacles", o.obstacles, error))
                return false;
            break;
        case RANDOMISE:
            if (!path_value("randomise", o.randomise, error))
                return false;
            break;
        case MCAP:
            if (!path_value("mcap", o.mcap, error))
                return false;
            break;
        case CONTACT:
            if (!contact_value(o.contact, error))
                return false;
            break;
        case TRACE:
            if (!path_value("trace", o.trace, error))
                return false;
            break;
        case SUMMARY:
            if (!path_value("summary", o.summary, error))
                return false;
            break;
        case VIDEO:
        case VIDEO_SIZE:
        case VIDEO_VIEW:
        case VIDEO_ROBOT:
            if (!video_value(c - VIDEO, o.video, video_only, error))
                return false;
            break;
        case STOP_ON_CONTACT:
            o.stop_on_contact = true;
            break;
        case HELP:
            // Only noted: the scan goes on and the checks after it still apply, so "--help --laps
            // 0" is an error and not a request for help.
            o.help = true;
            break;
        case VERSION:
            o.version = true;
            break;
        }
        return true;
    });
    if (!ok)
        return false;
    // Waits until the scan is over so that --pilot may come after the option that needs it. With
    // several such options the message names the last one given.
    if (pilot_only && !o.pilot)
        return bad(std::string(pilot_only) + " is for a run with --pilot");
    if (video_only && o.video.path.empty())
        return bad(std::string(video_only) + " is for a run with --video");
    // Refused in either order; without this check the later of the two would silently win.
    if (telemetry_given && no_telemetry)
        return bad("--telemetry and --no-telemetry cannot go together");
    // 0 stands for a value that could not be used. This has to come before the --video-robot
    // check, whose message computes o.robots - 1 in unsigned arithmetic and would wrap for 0.
    if (o.robots == 0 || (o.robots > 16 && !o.apart))
        return bad("--robots must be a whole number from 1 to 16 (256 with --apart), not '" + robots_text + "'");
    // Indexes start at 0: with --robots 4 the last one is 3, and --video-robot 4 is refused.
    if (!o.video.path.empty() && o.video.robot >= o.robots)
        return bad("--video-robot must be one of the run's robots, from 0 to " + std::to_string(o.robots - 1) +
                   " (see --robots), not '" + std::to_string(o.video.robot) + "'");
    if (o.pilots > o.robots)
        return bad("--pilots " + std::to_string(o.pilots) + " is more than the " + std::to_string(o.robots) +
                   " robot" + (o.robots == 1 ? "" : "s") + " of --robots");
    return true;
}

// Takes the same route as parse_run_options, but lets scan collect positional arguments, because a
// replay's further runs arrive that way. The checks after the scan then split on whether there is
// a replay.
bool parse_window_options(int argc, char** argv, Swindow_options& o, std::string& error)
{
    enum {
        // The four video values stand in the order video_value counts on, as in the other parser.
        ARCHIVE = 1000, TELEMETRY, TRACE, AUTOPILOT_PORT, FRAME_STEP, HELP, VERSION, ROBOTS, ROBOT_FILE, REPLAY, VIDEO,
        VIDEO_SIZE, VIDEO_VIEW, VIDEO_ROBOT, OBSTACLES, CONTACT, MCAP
    };
    static const option longs[] = {
        {"obstacles", required_argument, nullptr, OBSTACLES},
        {"contact", required_argument, nullptr, CONTACT},
        {"archive", required_argument, nullptr, ARCHIVE},
        {"telemetry", required_argument, nullptr, TELEMETRY},
        {"robot", required_argument, nullptr, ROBOT_FILE},
        {"trace", required_argument, nullptr, TRACE},
        {"autopilot-port", required_argument, nullptr, AUTOPILOT_PORT},
        {"frame-step", required_argument, nullptr, FRAME_STEP},
        {"help", no_argument, nullptr, HELP},
        {"version", no_argument, nullptr, VERSION},
        {"robots", required_argument, nullptr, ROBOTS},
        {"replay", required_argument, nullptr, REPLAY},
        {"video", required_argument, nullptr, VIDEO},
        {"video-size", required_argument, nullptr, VIDEO_SIZE},
        {"video-view", required_argument, nullptr, VIDEO_VIEW},
        {"mcap", required_argument, nullptr, MCAP},
        {"video-robot", required_argument, nullptr, VIDEO_ROBOT},
        {nullptr, 0, nullptr, 0},
    };
    // In "--replay a b c" only a is the option's value; b and c end up here.
    std::vector<std::string> rest;
    // Whether the options were given at all: an explicit --robots 1 does not go with a replay
    // either, and the value alone would not show it.
    bool telemetry = false, robots = false;
    const char* video_only = nullptr;
    const bool read = scan(argc, argv, longs, error, [&](int c) {
        unsigned long long whole = 0;
        switch (c) {
        case ARCHIVE:
            return path_value("archive", o.archive, error);
        case TELEMETRY:
            telemetry = true;
            return path_value("telemetry", o.telemetry, error);
        case ROBOT_FILE:
            return path_value("robot", o.robot, error);
        case OBSTACLES:
            return path_value("obstacles", o.obstacles, error);
        case CONTACT:
            return contact_value(o.contact, error);
        case TRACE:
            return path_value("trace", o.trace, error);
        case REPLAY:
            // The entry is made first so that path_value has a field to fill. An empty name leaves
            // an empty entry behind, but the parse then fails.
            o.replay.emplace_back();
            return path_value("replay", o.replay.back(), error);
        case MCAP:
            return path_value("mcap", o.mcap, error);
        case AUTOPILOT_PORT:
            // Port 0 is refused here, and a negative o.autopilot_port counts as not given in the
            // replay check below.
            if (!whole_value("autopilot-port", "a port", 1, 65535, whole, error))
                return false;
            o.autopilot_port = static_cast<long>(whole);
            return true;
        case FRAME_STEP:
            // As the smallest step is 1, a frame_step_ms of 0 can mean that the option was not
            // given, which the replay check relies on.
            if (!whole_value("frame-step", "a whole number of milliseconds", 1, 100, whole, error))
                return false;
            o.frame_step_ms = static_cast<unsigned>(whole);
            return true;
        case ROBOTS:
            if (!whole_value("robots", "a whole number", 1, 16, whole, error))
                return false;
            o.robots = static_cast<unsigned>(whole);
            robots = true;
            return true;
        case VIDEO:
        case VIDEO_SIZE:
        case VIDEO_VIEW:
        case VIDEO_ROBOT:
            return video_value(c - VIDEO, o.video, video_only, error);
        case HELP:
            o.help = true;
            return true;
        case VERSION:
            o.version = true;
            return true;
        }
        return true;
    }, &rest);
    if (!read)
        return false;
    if (video_only && o.video.path.empty()) {
        error = std::string(video_only) + " is for a replay's --video";
        return false;
    }
    // Comes before the --mcap check, so --mcap and --video without a replay are answered with this
    // message.
    if (!o.video.path.empty() && o.replay.empty()) {
        error = "--video renders a replay (--replay RUN...); a run's own video: zurido-run --video";
        return false;
    }
    // The message is chosen by the missing replay first; with a replay, the only way in here is
    // --video given as well.
    if (!o.mcap.empty() && (o.replay.empty() || !o.video.path.empty())) {
        error = o.replay.empty() ? "--mcap writes a replay (--replay RUN...); a run's own: zurido-run --mcap"
                                 : "--mcap and --video: one of them at a time";
        return false;
    }
    if (o.replay.empty()) {
        // scan has let positional arguments through because it was given rest, so without a replay
        // they are refused here, with the wording scan uses itself.
        if (!rest.empty()) {
            error = "unexpected argument '" + rest.front() + "' (see --help)";
            return false;
        }
        return true;
    }
    // A replay runs nothing: what would drive or record a run has no place in it.
    const char* clash = !o.trace.empty() ? "--trace" : o.autopilot_port >= 0 ? "--autopilot-port"
                      : o.frame_step_ms ? "--frame-step" : robots ? "--robots" : telemetry ? "--telemetry" : nullptr;
    // clash holds the first match in the order of the chain, so with both --telemetry and --trace
    // given only --trace is named.
    if (clash) {
        error = std::string("--replay plays recorded runs: ") + clash + " does not go with it";
        return false;
    }
    // The positional runs go behind those named by --replay itself: "--replay a b --replay c"
    // gives a, c, b. They have not been through path_value, so the empty name is refused again
    // here.
    for (const std::string& r : rest) {
        if (r.empty()) {
            error = "--replay needs a file name";
            return false;
        }
        o.replay.push_back(r);
    }
    return true;
}
