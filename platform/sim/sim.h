// sim.h - the simulation backend for tests, benchmarks and fuzzers: a
// simulated NAND flash device, a pass-through device, and checked kernel
// services behind the platform seam, standing on the host backend
// (platform/host) for the device table, the log and the character-device
// layer.
//
//   nand.h         the simulated NAND, its fault rules and power cuts
//   passthrough.h  a device in front of another whose answers a test changes
//   kernel.h       memory, user memory, the table lock; the host's flash
//                  devices and device table, log and character-device
//                  layer (with fault rules), named from sim::
#pragma once

#include "kernel.h"
#include "nand.h"
#include "passthrough.h"
