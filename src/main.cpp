#include "OrdalinkVersion.h"

#include <cstdio>

int main(int argc, char** argv)
{
  std::printf("Ordalink %s\n", ORDALINK_VERSION_TEXT);
  return 0;
}
