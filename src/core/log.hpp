#pragma once
// The log facility. One process-wide logger, installed by the normal start
// mode; until then (and in the silent update mode) records go nowhere.
// Records carry a target named after the emitting module ("app_lib",
// "app_lib::commands::download") and a level; the logger passes on records
// up to its level (Info in the launcher), so debug records are dropped.
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "core/result.hpp"

namespace cvx::log {

enum class Level { Error = 1, Warn = 2, Info = 3, Debug = 4, Trace = 5 };

// "ERROR", "WARN", "INFO", "DEBUG", "TRACE"
std::string_view level_name(Level level);

struct Record {
    Level level;
    std::string target;
    std::string message;
    std::chrono::system_clock::time_point time;
};

// "[YYYY-MM-DD][HH:MM:SS][target][LEVEL] message" in UTC, without line end.
// A line feed or carriage return inside the target or message is written as
// the two characters \n or \r, so that a record is always exactly one line.
std::string format_record(const Record& record);

class Sink {
public:
    virtual ~Sink() = default;
    // `line` is format_record(record) followed by "\n".
    virtual void write(const Record& record, std::string_view line) = 0;
};

class StdoutSink : public Sink {
public:
    void write(const Record& record, std::string_view line) override;
};

// Keep-one rotation: when the file is not empty and the record would take it
// past the limit, the file is deleted and started anew; a record written into
// an empty file is written whole, whatever its length.
class RotatingFileSink : public Sink {
public:
    static constexpr std::size_t kDefaultLimit = 40000;
    // Creates the folder when missing, opens the file for appending, and
    // starts a file that already holds `limit` bytes or more anew.
    static Result<std::unique_ptr<RotatingFileSink>> open(const std::filesystem::path& file,
                                                          std::size_t limit = kDefaultLimit);
    ~RotatingFileSink() override;
    void write(const Record& record, std::string_view line) override;

private:
    RotatingFileSink(std::filesystem::path file, std::size_t limit);
    Status reopen(bool truncate);

    std::filesystem::path file_;
    std::size_t limit_;
    std::FILE* out_ = nullptr;
    std::size_t size_ = 0;
};

// A RotatingFileSink opened at the first record, so that a run that logs
// nothing leaves no file behind. When the file cannot be opened the records
// are dropped.
class DeferredFileSink : public Sink {
public:
    explicit DeferredFileSink(std::filesystem::path file, std::size_t limit = RotatingFileSink::kDefaultLimit);
    void write(const Record& record, std::string_view line) override;

private:
    std::filesystem::path file_;
    std::size_t limit_;
    bool opened_ = false;
    std::unique_ptr<RotatingFileSink> sink_;
};

// Keeps every record, for tests.
class CaptureSink : public Sink {
public:
    void write(const Record& record, std::string_view line) override;
    std::vector<Record> records() const;
    std::vector<std::string> lines() const;
    bool contains(std::string_view text) const;

private:
    mutable std::mutex mu_;
    std::vector<Record> records_;
    std::vector<std::string> lines_;
};

class Logger {
public:
    explicit Logger(Level max_level = Level::Info);
    void add_sink(std::shared_ptr<Sink> sink);
    bool enabled(Level level) const { return static_cast<int>(level) <= static_cast<int>(max_level_); }
    // Sinks are written in the order they were added, one record at a time,
    // so the file holds records in the order they arrived.
    void log(Level level, std::string_view target, std::string message);
    // Returns once a record being written is out and the outputs are flushed.
    void flush();

private:
    Level max_level_;
    std::mutex mu_;
    std::vector<std::shared_ptr<Sink>> sinks_;
};

// Installs the process's logger (nullptr removes it).
void install(std::shared_ptr<Logger> logger);
std::shared_ptr<Logger> installed();

void write(Level level, std::string_view target, std::string message);

// Flushes the installed logger, for a process about to end at once.
void flush();

template <class... A>
void error(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Error, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void warn(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Warn, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void info(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Info, target, fmt::format(f, std::forward<A>(a)...));
}
template <class... A>
void debug(std::string_view target, fmt::format_string<A...> f, A&&... a) {
    write(Level::Debug, target, fmt::format(f, std::forward<A>(a)...));
}

}  // namespace cvx::log
