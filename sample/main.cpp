// Program entry of the demonstration host. For now it checks its arguments
// and prints the usage line; the adapter comes with the host program work.
#include <cstdio>

int main(int argc, char** argv) {
  if (argc != 6) {
    std::printf("Usage: %s <product_key> <device_name> <device_secret> <data_path> <log_path>\n",
                argc > 0 ? argv[0] : "mirova_demo");
    return -1;
  }
  return 0;
}
