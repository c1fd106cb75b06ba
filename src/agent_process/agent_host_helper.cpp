// A stand-in host for the agent tests: starts the agent given on the command
// line, prints the agent's process id, and ends without any clean-up when its
// standard input ends (or when it is killed).

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "agent_process/agent_process.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  auto context = corvala::current_agent_context();
  auto agent = corvala::start_agent(std::filesystem::path(argv[1]), "helper password", 8787, context);
  if (!agent) {
    std::fprintf(stderr, "%s\n", agent.error().c_str());
    return 1;
  }
  std::printf("%d\n", static_cast<int>(agent->child.pid()));
  std::fflush(stdout);
  char c;
  while (::read(STDIN_FILENO, &c, 1) > 0) {
  }
  std::_Exit(0);
}
