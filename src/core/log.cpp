#include "core/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <system_error>

#include "core/files.hpp"

namespace cvx::log {

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Error: return "ERROR";
        case Level::Warn: return "WARN";
        case Level::Info: return "INFO";
        case Level::Debug: return "DEBUG";
        case Level::Trace: return "TRACE";
    }
    return "INFO";
}

namespace {

// One record is one line: a line break inside it, which a page or a service
// may put there, would let the text pass for records of its own.
std::string one_line(std::string_view text) {
    if (text.find_first_of("\r\n") == std::string_view::npos) return std::string(text);
    std::string out;
    out.reserve(text.size() + 8);
    for (char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    return out;
}

}  // namespace

std::string format_record(const Record& record) {
    std::time_t t = std::chrono::system_clock::to_time_t(record.time);
    std::tm tm{};
    gmtime_r(&t, &tm);
    return fmt::format("[{:04}-{:02}-{:02}][{:02}:{:02}:{:02}][{}][{}] {}", tm.tm_year + 1900, tm.tm_mon + 1,
                       tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, one_line(record.target),
                       level_name(record.level), one_line(record.message));
}

void StdoutSink::write(const Record&, std::string_view line) {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
}

RotatingFileSink::RotatingFileSink(std::filesystem::path file, std::size_t limit)
    : file_(std::move(file)), limit_(limit) {}

RotatingFileSink::~RotatingFileSink() {
    if (out_) std::fclose(out_);
}

Result<std::unique_ptr<RotatingFileSink>> RotatingFileSink::open(const std::filesystem::path& file,
                                                                   std::size_t limit) {
    std::error_code ec;
    // The log tells what the player did and with which e-mail: it is theirs alone.
    if (file.has_parent_path()) {
        ec = files::create_private_folder(file.parent_path());
        if (ec) return err(fmt::format("failed to create log folder {}: {}", file.parent_path().string(), ec.message()));
    }
    std::unique_ptr<RotatingFileSink> sink(new RotatingFileSink(file, limit));
    auto size = std::filesystem::file_size(file, ec);
    bool start_anew = !ec && size >= limit;
    if (auto st = sink->reopen(start_anew); !st) return err(st.error());
    return sink;
}

Status RotatingFileSink::reopen(bool truncate) {
    if (out_) {
        std::fclose(out_);
        out_ = nullptr;
    }
    if (truncate) {
        std::error_code ec;
        std::filesystem::remove(file_, ec);
    }
    // The launcher's own file, never what stands in its place instead: a
    // link would take the records (and the file's mode) elsewhere, a second
    // name would write them into another file as well, and a named pipe
    // that no one reads would hold the launcher for good (a hidden run with
    // the update lock, or the window's start). Such an entry holds nothing
    // of the log's: it is removed and the file made anew.
    struct stat there {};
    if (::lstat(file_.c_str(), &there) == 0 && !S_ISDIR(there.st_mode) &&
        (!S_ISREG(there.st_mode) || there.st_nlink > 1))
        ::unlink(file_.c_str());
    int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    struct stat opened {};
    if (fd >= 0 && ::fstat(fd, &opened) == 0 && (!S_ISREG(opened.st_mode) || opened.st_nlink > 1)) {
        // Put there again since it was removed.
        ::close(fd);
        return err(fmt::format("failed to open log file {}: it is not a file of its own", file_.string()));
    }
    if (fd >= 0 && ::fchmod(fd, 0600) == 0) out_ = ::fdopen(fd, "ab");
    if (!out_) {
        int e = errno;
        if (fd >= 0) ::close(fd);
        return err(fmt::format("failed to open log file {}: {}", file_.string(),
                               std::error_code(e, std::generic_category()).message()));
    }
    std::error_code ec;
    auto size = std::filesystem::file_size(file_, ec);
    size_ = ec ? 0 : static_cast<std::size_t>(size);
    return {};
}

void RotatingFileSink::write(const Record&, std::string_view line) {
    if (!out_) return;
    if (size_ > 0 && size_ + line.size() > limit_) {
        if (!reopen(true)) return;
    }
    std::size_t written = std::fwrite(line.data(), 1, line.size(), out_);
    std::fflush(out_);
    size_ += written;
}

DeferredFileSink::DeferredFileSink(std::filesystem::path file, std::size_t limit)
    : file_(std::move(file)), limit_(limit) {}

void DeferredFileSink::write(const Record& record, std::string_view line) {
    if (!opened_) {
        opened_ = true;
        auto sink = RotatingFileSink::open(file_, limit_);
        if (sink) sink_ = std::move(*sink);
    }
    if (sink_) sink_->write(record, line);
}

void CaptureSink::write(const Record& record, std::string_view line) {
    std::lock_guard lock(mu_);
    records_.push_back(record);
    lines_.emplace_back(line);
}

std::vector<Record> CaptureSink::records() const {
    std::lock_guard lock(mu_);
    return records_;
}

std::vector<std::string> CaptureSink::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

bool CaptureSink::contains(std::string_view text) const {
    std::lock_guard lock(mu_);
    for (const auto& l : lines_)
        if (l.find(text) != std::string::npos) return true;
    return false;
}

Logger::Logger(Level max_level) : max_level_(max_level) {}

void Logger::add_sink(std::shared_ptr<Sink> sink) {
    std::lock_guard lock(mu_);
    sinks_.push_back(std::move(sink));
}

void Logger::log(Level level, std::string_view target, std::string message) {
    if (!enabled(level)) return;
    Record record{level, std::string(target), std::move(message), std::chrono::system_clock::now()};
    std::string line = format_record(record);
    line.push_back('\n');
    std::lock_guard lock(mu_);
    for (auto& sink : sinks_) sink->write(record, line);
}

void Logger::flush() {
    std::lock_guard lock(mu_);
    std::fflush(nullptr);
}

namespace {
std::mutex g_mu;
std::shared_ptr<Logger> g_logger;
}  // namespace

void install(std::shared_ptr<Logger> logger) {
    std::lock_guard lock(g_mu);
    g_logger = std::move(logger);
}

std::shared_ptr<Logger> installed() {
    std::lock_guard lock(g_mu);
    return g_logger;
}

void write(Level level, std::string_view target, std::string message) {
    auto logger = installed();
    if (logger) logger->log(level, target, std::move(message));
}

void flush() {
    if (auto logger = installed()) logger->flush();
}

}  // namespace cvx::log
