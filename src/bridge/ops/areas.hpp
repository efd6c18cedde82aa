// The operations of each page area, each area's table in its own ops/<area>.cpp.
#pragma once

#include <span>

#include "bridge/operations.hpp"

namespace tavro {

std::span<const Operation> proxy_operations();

}  // namespace tavro
