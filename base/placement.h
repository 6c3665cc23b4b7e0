// Where an archive's track puts the robot's start, the arch and the start and finish lines:
// "placement.xml" in the archive, read like the settings. Without it, or for anything it
// leaves out, the places are the design's.
#pragma once

#include <irrlicht.h>

struct Snode_pose {
    irr::core::vector3df position;
    irr::f32 rotation_y; ///< degrees about the vertical
};

class Cplacement {
public:
    Cplacement();
    enum Result { absent, loaded, refused };
    /// Reads "placement.xml" when the archive (or the working folder) has one; a value that is
    /// not a finite number is reported on the console and leaves the design's. A file the XML
    /// reader cannot take safely is refused in one console line.
    Result load(irr::IrrlichtDevice* device);

    bool from_file = false; ///< the archive has a placement file: a track of its own
    Snode_pose robot;       ///< the chassis; its rotation also carries the 180 degrees about z
    Snode_pose arch;
    Snode_pose start_line;  ///< the green line
    Snode_pose finish_line; ///< the red line, under the arch
};
