// FUSE operations serving one world (see fs.cpp for the layout).
#pragma once

#define FUSE_USE_VERSION 312
#include <fuse3/fuse.h>

struct sim_world;

fuse_operations sim_fs_operations(sim_world &world);
