// Stands in for a tool's interpreter in the throughput benchmark: prints short lines faster
// than any reader takes them, every thousandth a found-ad line. Called as
// "python -u SCRIPT --lines N" by the tool runner; only N is read, or TAVRO_FLOOD_LINES when
// the tool is started by a launcher that passes its own options.
#include <cstdio>
#include <cstdlib>
#include <cstring>

int main(int argc, char** argv) {
  long lines = 1000000;
  if (const char* env = std::getenv("TAVRO_FLOOD_LINES")) lines = std::atol(env);
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--lines") == 0) lines = std::atol(argv[i + 1]);
  }
  static char buf[1 << 16];
  std::setvbuf(stdout, buf, _IOFBF, sizeof buf);
  for (long i = 1; i <= lines; ++i) {
    if (i % 1000 == 0) {
      std::printf(">>> TAVRO AD: sponsored video %ld\n", i);
    } else {
      std::printf("frame %ld: scrolled, no ad\n", i);
    }
  }
  return 0;
}
