// Build tool: writes the tray's default icons into the folder its argument names (the build's
// bin/dist), "systray-connected.ico" (green) and "systray-disconnected.ico" (grey).
#include <cstdio>
#include <fstream>
#include <string>

#include "status/icon.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s FOLDER\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  for (const auto& [name, rgb] :
       {std::pair{"systray-connected.ico", notifier::kConnectedGreen},
        std::pair{"systray-disconnected.ico", notifier::kDisconnectedGrey}}) {
    std::ofstream file(folder + "/" + name, std::ios::binary | std::ios::trunc);
    file << notifier::DiscIcon(rgb);
    if (!file.flush()) {
      std::fprintf(stderr, "%s: cannot write %s/%s\n", argv[0], folder.c_str(), name);
      return 1;
    }
  }
  return 0;
}
