// The version both daemons report: in their start-up banner, the status
// file and the state file. VERSION at the top of the tree (the package's
// version) holds the same number.
#pragma once

#define ORVIK_VERSION_NUMBER "2.11"
#define ORVIK_BUILD_STAMP "(B251017.0000)"
// As the banners print it: "Version 2.11-ZKL-WIFI7(B251017.0000)".
#define ORVIK_BANNER_VERSION ORVIK_VERSION_NUMBER "-ZKL-WIFI7" ORVIK_BUILD_STAMP

constexpr const char *ORVIK_VERSION = ORVIK_VERSION_NUMBER;
constexpr const char *ORVIK_BUILD = ORVIK_BUILD_STAMP;
