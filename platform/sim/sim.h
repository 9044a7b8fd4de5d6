// sim.h - the simulation backend: a simulated NAND flash device, a
// pass-through device for tests, and simulated kernel services behind the
// platform seam, for host tools, tests, benchmarks and fuzzers.
//
//   flash.h        a flash device as the seam sees it; the device table
//   nand.h         the simulated NAND, its fault rules and power cuts
//   passthrough.h  a device in front of another whose answers a test changes
//   kernel.h       memory, log, user memory, the table lock, the
//                  character-device layer
#pragma once

#include "flash.h"
#include "kernel.h"
#include "nand.h"
#include "passthrough.h"
