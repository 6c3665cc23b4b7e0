/*
 * Walks one fixed list of sensor kinds and lets each kind's function pointers append to a shared
 * result, so sensors, mounts and trace columns come out in the same kind order. Nothing here
 * branches on a particular kind; a kind missing from the list is absent from all these results.
 * The remaining functions turn `sees` bits into names and into ray masks.
 */
#include "sim/sensor.h"

#include "base/trace_reader.h"
#include "sim/camera.h"
#include "sim/lidar_animator.h"
#include "sim/odometry.h"
#include "sim/robot_description.h"
#include "sim/scan_animator.h"
#include "world/track_elements.h"

// Each kind registers here, once: files and messages list sensors kind by kind in this order.
const std::vector<const Ssensor_kind*>& sensor_kinds()
{
    // Built on the first call and kept, so the returned reference stays valid; it stores only the
    // kinds' addresses.
    static const std::vector<const Ssensor_kind*> kinds{&lidar_kind, &scanner_kind, &camera_kind, &odometry_kind};
    return kinds;
}

std::vector<std::string> sees_names(unsigned sees)
{
    std::vector<std::string> names;
    if (sees & SEES_WALLS)
        names.push_back("border");
    if (sees & SEES_ARCH)
        names.push_back("arch");
    if (sees & SEES_ROBOTS)
        names.push_back("robots");
    return names;
}

irr::s32 ray_mask(unsigned sees)
{
    irr::s32 mask = 0;
    for (const Scategory_rule& rule : category_rules()) {
        // The null test must come before the string below, which can't be built from a null
        // pointer.
        if (!rule.word || !rule.answers_rays)
            continue;
        const std::string word = rule.word;
        // Robots add no bit: walls and robots together give the same mask as walls alone.
        if ((word == "walls" && (sees & SEES_WALLS)) || (word == "arch" && (sees & SEES_ARCH)))
            mask |= rule.node_id;
    }
    return mask;
}

bool sees_obstacles(irr::s32 mask) { return (mask & category_rule(Ecategory::obstacle).node_id) != 0; }

std::vector<Sdescribed_sensor> described_sensors(const Srobot_description& robot)
{
    std::vector<Sdescribed_sensor> out;
    for (const Ssensor_kind* kind : sensor_kinds())
        kind->described(robot, out);
    return out;
}

const Ssensor_kind* sensor_kind(const std::string& word)
{
    for (const Ssensor_kind* kind : sensor_kinds())
        if (word == kind->word)
            return kind;
    return nullptr;
}

std::vector<Ssensor_mount> sensor_mounts(const Srobot_description& robot)
{
    std::vector<Ssensor_mount> out;
    for (const Ssensor_kind* kind : sensor_kinds())
        kind->mounts(robot, out);
    return out;
}

std::vector<Strace_column_form> trace_column_forms()
{
    std::vector<Strace_column_form> forms;
    // Picture kinds have no readings to write, so they get no column form.
    for (const Ssensor_kind* kind : sensor_kinds())
        if (!kind->takes_pictures())
            forms.push_back({kind->word, kind->column_prefix, kind->column_suffix, kind->single});
    return forms;
}
