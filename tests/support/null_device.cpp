/*
 * Creates a device that neither renders nor logs, leaving the other parameters at the engine's
 * defaults.
 */
#include "support/null_device.h"

namespace test_support {

irr::IrrlichtDevice* create_null_device()
{
    irr::SIrrlichtCreationParameters p;
    p.DriverType = irr::video::EDT_NULL;
    p.LoggingLevel = irr::ELL_NONE;
    return irr::createDeviceEx(p);
}

} // namespace test_support
