// Writing a measured table into the reliability page.
#include "reliability_report.h"

#include <unistd.h>

#include <fstream>
#include <sstream>

#include "pairs_plan.h"

namespace faults_test {

namespace {

std::string CpuModel() {
    std::ifstream in("/proc/cpuinfo");
    std::string line;
    // The value starts two characters past the colon, so "model name : X" gives "X"; the first
    // processor listed stands for all. An unreadable file ends the loop at once and gives the
    // fallback.
    while (std::getline(in, line))
        if (line.rfind("model name", 0) == 0) return line.substr(line.find(':') + 2);
    return "unknown processor";
}

}  // namespace

std::string MachineText() {
    char host[256] = "";
    // One byte less than the buffer keeps the last zero in place, so a cut-off name still ends.
    gethostname(host, sizeof host - 1);
    std::ostringstream out;
    out << host << " (" << CpuModel() << "), " << faults_pairs::CoresGiven() << " cores";
    return out.str();
}

std::string UtcText(std::time_t when) {
    char text[64];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", std::gmtime(&when));
    return text;
}

bool ReplaceBlock(const char* path, const std::string& begin, const std::string& end, const std::string& block) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream page;
    page << in.rdbuf();
    std::string text = page.str();
    const size_t from = text.find(begin), to = text.find(end);
    // Returns before the page is opened for truncation, so a page without both markers in order
    // stays untouched.
    if (from == std::string::npos || to == std::string::npos || to < from) return false;
    // The replaced span includes the end marker: from 10, to 50 and a 5-character marker replace
    // 45 characters. Hence block must carry both markers, or the next call finds none.
    text.replace(from, to + end.size() - from, block);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
    return true;
}

}  // namespace faults_test
