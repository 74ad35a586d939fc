#pragma once
// How far this process's resident memory rose at its peak while a piece of
// work ran: the kernel's high-water mark is reset first, so what earlier
// tests did does not count.
#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>

namespace cvx::testing_support {

// "VmRSS" or "VmHWM" of /proc/self/status, in bytes.
inline std::uint64_t process_memory(const std::string& field) {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with(field + ":")) return std::stoull(line.substr(field.size() + 1)) * 1024;
    throw std::runtime_error("no " + field + " in /proc/self/status");
}

// The rise of the resident memory's peak above where it stood, while `work` ran.
template <class Work>
std::uint64_t peak_memory_rise(Work&& work) {
    {
        std::ofstream reset("/proc/self/clear_refs");
        reset << "5";  // the high-water mark becomes the current size
    }
    const std::uint64_t before = process_memory("VmRSS");
    work();
    const std::uint64_t peak = process_memory("VmHWM");
    return peak > before ? peak - before : 0;
}

}  // namespace cvx::testing_support
