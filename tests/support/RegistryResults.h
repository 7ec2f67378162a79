#pragma once
// Test helper: lets the registry layer's tests compare a RegistryResult with
// the system status they expect (the product itself decides by kind).
#include "platform/registry/RegistryResult.h"

inline bool operator==(const RegistryResult& result, long status) { return result.code() == status; }
inline bool operator!=(const RegistryResult& result, long status) { return result.code() != status; }
inline bool operator<(const RegistryResult& result, long status) { return result.code() < status; }
inline bool operator>=(const RegistryResult& result, long status) { return result.code() >= status; }
