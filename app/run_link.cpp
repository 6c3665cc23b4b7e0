// The run's side of the autopilot link: connecting the autopilots, their observations and
// answers, saves and restores, and the batch's exchange.
#include "app/run.h"

#include "base/console_text.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <limits>
#include <thread>

using namespace irr;

// Autopilots in other processes: listen, wait for each, greet it, give it its robot.
int Crun::connect_pilots()
{
    Capp& app = *app_owner;
    Crace& race = *race_owner;
    linked = o.pilot ? static_cast<int>(o.pilots ? o.pilots : o.robots) : 0;
    if (o.pilot) {
        server.reset(new Cpilot_server());
        std::string error;
        if (!server->listen(o.pilot_address, o.pilot_port, error)) {
            console_printf("Autopilot link: %s.\n", error.c_str());
            return finish("start failed", RUN_START_FAILED);
        }
        record.pilot_port = server->port();
        const std::string where = address_and_port(o.pilot_address, server->port());
        say("Autopilot link: listening on " + where + "\n");
        if (listen_address_is_open(o.pilot_address))
            say("Autopilot link: warning: " + o.pilot_address +
                " is reachable from other machines, and anyone who connects first drives the robot (no password).\n");
        const int answer_ms = static_cast<int>(o.pilot_timeout_s * 1000);
        using clock = std::chrono::steady_clock;
        const auto deadline = clock::now() + std::chrono::milliseconds(static_cast<long long>(o.pilot_wait_s * 1000));
        while (static_cast<int>(links.size()) < linked) {
            const long long left = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock::now()).count());
            if (!server->accept_client(static_cast<int>(std::min<long long>(left, INT_MAX)))) {
                if (stop_requested())
                    return finish("interrupted", RUN_INTERRUPTED);
                if (linked == 1)
                    say("No autopilot connected to " + where + " within " + seconds_text(o.pilot_wait_s) + " s.\n");
                else
                    say("Only " + std::to_string(links.size()) + " of " + std::to_string(linked) +
                        " autopilots connected to " + where + " within " + seconds_text(o.pilot_wait_s) + " s.\n");
                return finish("no autopilot", RUN_NO_PILOT);
            }
            Link l;
            l.connection.reset(new Cpilot_server());
            l.connection->adopt_client(server->release_client());
            l.connection->send_timeout_ms = answer_ms;
            l.remote.reset(new Cremote_autopilot(*l.connection, app.robot, true, answer_ms));
            if (centre_line) {
                l.remote->track_length = centre_line->length();
                l.remote->extra.track_length = l.remote->track_length;
            }
            l.remote->race_line = race_line.get();
            l.remote->extra.race_length = race_line ? race_line->length() : 0;
            const bool greeted = l.remote->greet("zurido-run", o.step_ms, answer_ms, static_cast<int>(o.robots));
            if (!greeted && l.remote->interrupted) {
                links.push_back(std::move(l));
                return finish("interrupted", RUN_INTERRUPTED);
            }
            if (!greeted && !racing) {
                links.push_back(std::move(l));
                say("Autopilot link: " + links.back().remote->lost_reason + "; the run ends here.\n");
                return finish("autopilot lost", RUN_PILOT_LOST);
            }
            if (!greeted) {
                // In a race a client that fails its hello gives its place to the next one.
                say("Autopilot link: " + l.remote->lost_reason + "; waiting for another.\n");
                continue;
            }
            if (l.remote->batch && links.empty()) {
                // One client takes every linked robot at once.
                l.batch = true;
                l.robot = 0;
                links.push_back(std::move(l));
                break;
            }
            if (l.remote->batch) {
                ++l.remote->errors;
                l.connection->send(pilot_error_line("a batch client comes first and alone; you drive one robot"));
                say("Autopilot link: a batch client came after another; it drives one robot.\n");
            }
            links.push_back(std::move(l));
        }
        // Robots asked for first, so that a race is set up the same way whatever order the
        // clients came in; the others get the free ones, in the order they connected.
        if (!links.empty() && !links[0].batch) {
            std::vector<Srobot_request> requests;
            for (const Link& l : links)
                requests.push_back({l.remote->asks_robot, l.remote->requested_robot});
            std::vector<std::string> refusals;
            const std::vector<int> given = assign_robots(requests, static_cast<int>(o.robots), linked, refusals);
            for (size_t k = 0; k < links.size(); ++k) {
                links[k].robot = given[k];
                tell_obstacles(race.entry(given[k]), false, links[k].remote->extra);
                if (refusals[k].empty())
                    continue;
                ++links[k].remote->errors;
                links[k].connection->send(pilot_error_line(refusals[k] + "; you drive the next free one"));
                say("Autopilot link: " + refusals[k] + "; \"" + console_text(links[k].remote->client_name, 60) +
                    "\" drives the next free one.\n");
            }
        }
        if (!links.empty() && links[0].batch) {
            Link& l = links[0];
            l.connection->watch_listener(*server);
            // The other threads look ahead while the client thinks: this one sleeps on the
            // answer at once rather than look out for it on a core they and the client need.
            if (race.threaded())
                l.connection->spin_us = 0;
            batch_pilots.resize(static_cast<size_t>(linked));
            for (int i = 0; i < linked; ++i) {
                Crace::Sentry& e = race.entry(i);
                e.driver = "link";
                if (!l.remote->client_name.empty())
                    e.name = l.remote->client_name;
                e.robot->autopilot = &batch_pilots[static_cast<size_t>(i)];
            }
            l.remote->drive(app.robot);
            const std::vector<Sbatch_field> fields =
                pilot_batch_fields(&race.entry(0).robot->description(), l.remote->track_length > 0, race_line != nullptr,
                                   has_obstacles(),
                                   race.randomisation() ? &race.randomisation()->randomisation() : nullptr);
            l.connection->send(pilot_batch_line(linked, l.remote->binary ? &fields : nullptr));
            say("Autopilot link: \"" + console_text(l.remote->client_name, 60) + "\" drives robots 0 to " +
                std::to_string(linked - 1) + " as a batch.\n");
        }
        for (Link& l : links) {
            if (l.batch)
                break;
            l.connection->watch_listener(*server);
            Crace::Sentry& e = race.entry(l.robot);
            e.driver = "link";
            if (!l.remote->client_name.empty())
                e.name = l.remote->client_name;
            l.remote->drive(*e.robot);
            e.robot->autopilot = l.remote.get();
        }
        if (racing && !(!links.empty() && links[0].batch)) {
            std::vector<Spilot_field_entry> field;
            for (int i = 0; i < race.size(); ++i)
                field.push_back({i, race.entry(i).name, race.entry(i).driver});
            for (Link& l : links) {
                l.connection->send(pilot_race_line(l.robot, field));
                say("Autopilot link: \"" + console_text(race.entry(l.robot).name, 60) + "\" drives robot " +
                    std::to_string(l.robot) + ".\n");
            }
        }
    }
    return go_on;
}

void Crun::engage_waiting()
{
    engaging = true;
    if (engage_all) {
        app_owner->robot.engage_autopilot(now);
        race_owner->engage_all(now);
        engage_all = false;
    }
    while (!to_engage.empty()) {
        const int i = to_engage.front();
        race_owner->robot(i).engage_autopilot(now);
        to_engage.erase(to_engage.begin());
    }
    engaging = false;
}

long long Crun::save(long long observation, std::string& error)
{
    (void)error;
    Ssaved k;
    k.race = race_owner->save_state();
    k.now = now;
    k.steps = record.steps;
    k.at_start = engaging;
    k.observation = observation;
    const Cremote_autopilot& remote = *links[0].remote;
    k.extra = remote.extra;
    k.held[0] = remote.held()[0];
    k.held[1] = remote.held()[1];
    k.batch_start = batch_start;
    k.batch_rest = batch_rest;
    k.batch_seeded = batch_seeded;
    k.batch_seeds = batch_seeds;
    k.batch_unmeasured = batch_unmeasured;
    for (const Held_pilot& p : batch_pilots)
        k.batch_held.push_back({p.held[0], p.held[1]});
    saved.emplace(++last_saved, std::move(k));
    if (saved.size() > pilot_saved_states)
        saved.erase(saved.begin());
    return last_saved;
}

bool Crun::take_restore()
{
    if (links.empty() || links[0].remote->restore_requested < 0)
        return false;
    const long long state = links[0].remote->restore_requested;
    links[0].remote->restore_requested = -1;
    restore(state);
    return true;
}

void Crun::restore(long long state)
{
    const Ssaved& k = saved.at(state);
    race_owner->restore_state(k.race);
    record.steps = k.steps;
    batch_start = k.batch_start;
    batch_rest = k.batch_rest;
    batch_seeded = k.batch_seeded;
    batch_seeds = k.batch_seeds;
    batch_unmeasured = k.batch_unmeasured;
    for (size_t i = 0; i < batch_pilots.size() && i < k.batch_held.size(); ++i) {
        batch_pilots[i].held[0] = k.batch_held[i][0];
        batch_pilots[i].held[1] = k.batch_held[i][1];
    }
    Cremote_autopilot& remote = *links[0].remote;
    remote.extra = k.extra;
    remote.hold(k.held[0], k.held[1]);
    remote.reset_requested = false;
    engaging = false;
    to_engage.clear();
    engage_all = false;
    now = k.now;
    if (!links[0].batch) {
        // One robot's observation went out mid-step or at its engage: go back there, so that
        // the same observation goes out again.
        remote.steps = k.observation;
        if (k.at_start)
            to_engage.push_back(links[0].robot);
        else
            now -= o.step_ms;
    }
    app_owner->device->getTimer()->setTime(now);
}

// What ends a run on the autopilots' side, checked after each call to them. Alone, a lost or
// closing autopilot ends the run; in a race it ends its own robot's race.
bool Crun::pilot_ends()
{
    Crace& race = *race_owner;
    for (Link& l : links) {
        if (l.done)
            continue;
        Cremote_autopilot& remote = *l.remote;
        if (!remote.lost && !remote.close_requested)
            continue;
        if (!racing) {
            if (remote.lost) {
                say("Autopilot link: " + remote.lost_reason + "; the run ends here.\n");
                end("autopilot lost", RUN_PILOT_LOST);
            } else {
                end("autopilot closed", RUN_DONE);
            }
            return true;
        }
        l.done = true;
        any_lost = any_lost || remote.lost;
        const std::string why = remote.lost ? remote.lost_reason : "the autopilot closed";
        if (l.batch)
            say("Autopilot link: the batch: " + why + "; its robots retire.\n");
        else
            say("Autopilot link: robot " + std::to_string(l.robot) + ": " + why + "; it retires.\n");
        if (!remote.lost) {
            l.connection->send(pilot_end_line("autopilot closed"));
            l.connection->disconnect();
        }
        if (l.batch)
            for (int i = 0; i < linked; ++i)
                race.retire(i, why);
        else
            race.retire(l.robot, why);
    }
    for (int i = 0; i < race.size(); ++i)
        if (!race.entry(i).retired)
            return false;
    // One client lost at any time makes the whole race a lost one.
    end(any_lost ? "autopilot lost" : "autopilot closed", any_lost ? RUN_PILOT_LOST : RUN_DONE);
    return true;
}

// The batch's observation of the step that just ended, and its commands for the next.
Crun::Eflow Crun::exchange_batch()
{
    Crace& race = *race_owner;
    batch_inputs.resize(batch_pilots.size());
    batch_extras.resize(batch_pilots.size());
    batch_touched.clear();
    for (int i = 0; i < linked; ++i)
        if (batch_rest[static_cast<size_t>(i)])
            batch_touched.push_back(i);
    if (!batch_touched.empty())
        rest_batch_robots();
    for (int i = 0; i < linked; ++i) {
        const Crace::Sentry& e = race.entry(i);
        const Crobot& r = *e.robot;
        Sautopilot_input& in = batch_inputs[static_cast<size_t>(i)];
        in = Sautopilot_input{};
        in.start = batch_start[static_cast<size_t>(i)] ? 1 : 0;
        in.time = now;
        if (!in.start) {
            in.left = r.left_reading();
            in.right = r.right_reading();
            in.front = r.lidar_front ? r.lidar_front->distance : 0.0f;
            in.top = r.lidar_top ? r.lidar_top->distance : 0.0f;
            in.speed = r.robot_animator->speed;
        }
        Spilot_extra& x = batch_extras[static_cast<size_t>(i)];
        x.robot = &r;
        x.laps = r.lap_count;
        x.last_lap = r.lap_times.empty() ? 0 : r.lap_times.getLast();
        x.best_lap = r.best_lap_time;
        const bool measured = record.steps > 0 && !batch_unmeasured[static_cast<size_t>(i)];
        x.track_length = race.centre_line() ? race.centre_line()->length() : 0;
        x.progress = measured ? e.progress : -1;
        x.race_length = race.race_line() ? race.race_line()->length() : 0;
        x.race_distance = measured ? e.race_distance : -1;
        x.race_offset = e.race_offset;
        x.contact = !measured ? -1 : e.wall.contact ? 1 : 0;
        x.clearance = measured && e.wall.clearance < Cwall_contact::beyond_range ? e.wall.clearance : -1;
        tell_obstacles(e, measured, x);
    }
    Cremote_autopilot& remote = *links[0].remote;
    // While the client thinks, the sensors do their walls' work for the next step; it is over,
    // whatever way the wait ends, before anything changes a robot.
    race.begin_look_ahead();
    const bool answered = remote.exchange_batch(static_cast<long long>(record.steps), now, batch_inputs, batch_extras,
                                                batch_answer, [&race] { return race.look_ahead_one(); });
    race.end_look_ahead();
    if (take_restore())
        return SKIP; // the observation of then goes out again
    std::fill(batch_unmeasured.begin(), batch_unmeasured.end(), false);
    if (answered) {
        for (int i = 0; i < linked; ++i) {
            batch_start[static_cast<size_t>(i)] = false;
            Held_pilot& p = batch_pilots[static_cast<size_t>(i)];
            if (batch_answer.usable[static_cast<size_t>(i)]) {
                p.held[0] = batch_answer.steering[static_cast<size_t>(i)];
                p.held[1] = batch_answer.throttle[static_cast<size_t>(i)];
                p.physical_held = batch_answer.physical;
                if (batch_answer.physical)
                    p.drive = batch_answer.ackermann[static_cast<size_t>(i)];
            }
        }
        // Back at the start and at rest, and engaged again at once: the robot's next
        // observation is a start one, and it stands still this step. Each robot once (its
        // start flag, false for all just above, marks it taken), on the batch's threads; a
        // robot named twice takes its last seed.
        batch_touched.clear();
        for (int i : batch_answer.resets)
            if (!batch_start[static_cast<size_t>(i)]) {
                batch_start[static_cast<size_t>(i)] = true;
                batch_touched.push_back(i);
            }
        race.each_robot(batch_touched, [&race, this](int i) {
            race.put_back(i, now);
            race.robot(i).engage_autopilot(now);
        });
        for (size_t k = 0; k < batch_answer.resets.size(); ++k) {
            const int i = batch_answer.resets[k];
            const size_t u = static_cast<size_t>(i);
            batch_start[u] = true;
            batch_pilots[u].held[0] = batch_pilots[u].held[1] = 0;
            batch_pilots[u].physical_held = false;
            batch_rest[u] = true;
            batch_seeded[u] = batch_answer.seeded[k];
            batch_seeds[u] = batch_answer.seeds[k];
        }
    } else {
        std::fill(batch_start.begin(), batch_start.end(), false);
    }
    if (remote.interrupted) {
        end("interrupted", RUN_INTERRUPTED);
        return STOP;
    }
    if (remote.lost || remote.close_requested)
        return pilot_ends() ? STOP : SKIP;
    return GO;
}

// At its start observation a reset robot is put at rest again, nothing of the step it stood
// still in left (readings, noise drawn, the clock), and starts as a new run: engaged now, this
// observation measuring nothing yet. The robots of `batch_touched`, on the batch's threads.
void Crun::rest_batch_robots()
{
    race_owner->each_robot(batch_touched, [this](int i) {
        const size_t u = static_cast<size_t>(i);
        Crobot& r = race_owner->robot(i);
        race_owner->put_back(i, now);
        if (batch_seeded[u])
            r.seed_noise(batch_seeds[u]);
        race_owner->new_episode(i, batch_seeded[u] ? &batch_seeds[u] : nullptr);
        r.engage_autopilot(now);
    });
    for (int i : batch_touched) {
        const size_t u = static_cast<size_t>(i);
        batch_rest[u] = batch_seeded[u] = false;
        batch_unmeasured[u] = true;
        write_episode(i);
    }
}

void Crun::tell_obstacles(const Crace::Sentry& e, bool measured, Spilot_extra& x) const
{
    x.obstacles = has_obstacles();
    x.obstacle_contact = !measured ? -1 : e.obstacle.contact ? 1 : 0;
    x.obstacle_clearance = measured && e.obstacle.clearance < Cwall_contact::beyond_range ? e.obstacle.clearance : -1;
    x.nearest_obstacle = measured ? e.obstacle.nearest : -1;
    x.randomised = race_owner->randomisation() ? &race_owner->randomisation()->randomisation() : nullptr;
    x.drawn = x.randomised ? &e.episode : nullptr;
}

// What each linked robot's next observation tells of the step that just ended.
void Crun::tell_pilots()
{
    Crace& race = *race_owner;
    std::vector<int> order;
    if (racing && !links.empty())
        order = race.standings();
    for (Link& l : links) {
        const Crace::Sentry& e = race.entry(l.robot);
        Spilot_extra& x = l.remote->extra;
        x.progress = e.progress;
        x.race_distance = e.race_distance;
        x.race_offset = e.race_offset;
        x.contact = e.wall.contact ? 1 : 0;
        x.clearance = e.wall.clearance < Cwall_contact::beyond_range ? e.wall.clearance : -1;
        tell_obstacles(e, true, x);
        if (racing) {
            x.robot_contact = e.robot_reading.contact ? 1 : 0;
            x.robot_clearance = e.robot_reading.clearance < Cwall_contact::beyond_range ? e.robot_reading.clearance : -1;
            x.nearest_robot = e.robot_reading.nearest;
            x.position = static_cast<int>(std::find(order.begin(), order.end(), l.robot) - order.begin()) + 1;
        }
    }
}
