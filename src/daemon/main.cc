#include "daemon/daemon.h"

int main(int argc, char** argv) {
  run_daemon(argc, argv);
}
