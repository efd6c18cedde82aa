#include "base/time.hpp"

#include <chrono>

namespace tavro {

double now_seconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

}  // namespace tavro
