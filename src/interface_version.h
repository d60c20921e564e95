// The version text of the library's 1.0 interface: kestrum_version returns
// it and the result report prints it under "version". Hosts compare it with
// "1.0.0", so it stays that text while the project's release number (CMake's
// project version, the packages' and the command's) grows with each later
// interface node.
#ifndef KESTRUM_SRC_INTERFACE_VERSION_H_
#define KESTRUM_SRC_INTERFACE_VERSION_H_

inline constexpr char KS_VERSION_TEXT[] = "1.0.0";

#endif  // KESTRUM_SRC_INTERFACE_VERSION_H_
