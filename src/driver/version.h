// The version texts the driver shows in its banner and for --version:
// release, patch level, variant, the DOS port's own version, and the
// build and release dates the driver reports as its own.
#pragma once

#ifndef DRIVER_BUILD_DATE
#define DRIVER_BUILD_DATE "Sep 25 1994"
#endif

inline constexpr char driver_release[] = "03.02";
inline constexpr char driver_patch_level[] = "@304";
inline constexpr char driver_variant[] = "Compat";
inline constexpr char dos_port_version[] = "v0.5";
inline constexpr char driver_build_date[] = DRIVER_BUILD_DATE;
inline constexpr char driver_release_date[] = "Thu Sep 8 23:20:02 MET DST 1994";
