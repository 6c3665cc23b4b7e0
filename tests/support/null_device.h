// An engine device on the null driver, with its log silenced, for tests that need the engine's
// scene, file system or images but no window.
#pragma once

#include <irrlicht.h>

namespace test_support {

/// The caller drops it.
irr::IrrlichtDevice* create_null_device();

} // namespace test_support
