// The processes qelrun starts: the agent, the set-up commands and the command.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace qelrun {

// Starts the agent program with its log at log_path and waits until it
// listens; with `events` it also writes every line as a JSON object, live,
// to that file ("-": qelrun's standard output). Returns its pid, or -1 with
// a message on standard error. extra_args are passed on to the agent.
pid_t start_agent(const std::string& agent_exe, const std::string& log_path, bool pretty,
                  const std::string& events, const std::vector<std::string>& extra_args = {});

// Stops the agent with SIGTERM (it still reads what is queued) and reaps it.
// Returns false when it had to be killed or did not exit cleanly.
bool stop_agent(pid_t pid);

// Runs one set-up command with /bin/sh -c, its standard output sent to
// standard error. Returns its wait status.
int run_setup(const std::string& shell_command);

// Runs argv with the given complete environment, standard streams inherited,
// and waits for it; SIGTERM and SIGHUP sent to qelrun meanwhile are passed on.
// Returns the wait status.
int run_command(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                const std::string& dir);

// The environment of this process with every entry for the names in drop
// removed and the entries of extra appended (later ones replace earlier ones).
std::vector<std::string> build_env(const std::vector<std::string>& drop,
                                   const std::vector<std::string>& extra);

}  // namespace qelrun
