// Running the built clustfit program from a test: scratch files, shell quoting and the captured
// exit status, standard output and standard error. ctest runs every test case in a process of
// its own, often at the same time, so each process writes into its own scratch folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace clustfit::testing {

namespace fs = std::filesystem;

struct ProgramResult {
  int status = -1;  // exit status; -1 when the program did not exit normally
  std::string out;
  std::string err;
};

inline std::string shellQuoted(const std::string& text) {
  std::string quoted = "'";
  for (const char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted.push_back('\'');
  return quoted;
}

inline std::string readFile(const fs::path& path) {
  std::ifstream file(path, std::ios::binary);
  std::stringstream text;
  text << file.rdbuf();
  return text.str();
}

// This process's scratch folder below the test temporary folder, named after `suite`.
inline fs::path scratchDir(const std::string& suite) {
  const fs::path dir = fs::path(::testing::TempDir()) / (suite + "_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  return dir;
}

inline fs::path writeScratch(const std::string& suite,
                             const std::string& name,
                             const std::string& text) {
  const fs::path path = scratchDir(suite) / name;
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

struct ProgramRun {
  std::string program;     // path of the program
  std::string workingDir;  // folder it runs in
  std::string suite;       // names the scratch folder
  std::string pluginDir;   // CLUSTFIT_PLUGIN_DIR for the run, or empty
};

// Runs `run.program` with `args` and captures what it printed.
inline ProgramResult runProgram(const ProgramRun& run, const std::vector<std::string>& args) {
  const fs::path out = scratchDir(run.suite) / "stdout.txt";
  const fs::path err = scratchDir(run.suite) / "stderr.txt";
  std::string command = "cd " + shellQuoted(run.workingDir) + " && ";
  if (!run.pluginDir.empty()) command += "CLUSTFIT_PLUGIN_DIR=" + shellQuoted(run.pluginDir) + " ";
  command += shellQuoted(run.program);
  for (const std::string& arg : args) command += ' ' + shellQuoted(arg);
  command += " >" + shellQuoted(out.string()) + " 2>" + shellQuoted(err.string());
  const int raw = std::system(command.c_str());
  ProgramResult result;
  result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  result.out = readFile(out);
  result.err = readFile(err);
  return result;
}

// The fields of one line of a CSV file the program wrote: comma-separated, double quotes
// around a field holding commas or quotes, a quote doubled inside them.
inline std::vector<std::string> csvFields(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quoted && c == '"' && i + 1 < line.size() && line[i + 1] == '"') {
      fields.back().push_back('"');
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ',' && !quoted) {
      fields.emplace_back();
    } else {
      fields.back().push_back(c);
    }
  }
  return fields;
}

}  // namespace clustfit::testing
