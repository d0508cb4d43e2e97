#pragma once
// Runs a peer program of a test (python3, mktorrent, aria2c) without a
// shell and collects what it printed.

#include <string>
#include <vector>

struct ProgramResult {
  int exitCode = -1;   // -1 when it could not start or did not exit normally
  std::string output;  // standard output
};

ProgramResult RunProgram(const std::vector<std::string>& arguments, const std::string& workingDirectory = "");
