// Writing a measured table into the reliability page: the machine it ran on, and
// the page's block between two markers replaced by the new one.
#pragma once

#include <ctime>
#include <string>

namespace faults_test {

// "HOST (PROCESSOR), N cores": the machine a run measured on, N the cores it may use.
std::string MachineText();

// A time as the page gives it: "2024-01-31 12:00 UTC".
std::string UtcText(std::time_t when);

// Replaces the text from begin to end (both markers kept, as block holds them) in
// the page at path; false when the page has no such markers.
bool ReplaceBlock(const char* path, const std::string& begin, const std::string& end, const std::string& block);

}  // namespace faults_test
