#include "platform/linux/processes.hpp"

#include <cerrno>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <sstream>
#include <vector>

#include <fmt/format.h>

#include "core/files.hpp"
#include "platform/os_error.hpp"

extern char** environ;

namespace cvx::platform {

namespace {

// Windows' own answer when no program is associated with a file's type
// (SE_ERR_NOASSOC): the number an elevated start reports for a missing layer.
constexpr int kNoAssociation = 31;

StartError start_error(int e) { return StartError{os_error_text(e), e, false}; }

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Starts the program; the child gets a clean signal state, whatever the
// launcher's threads block or ignore.
StartResult<pid_t> start(const ProcessCommand& command, const WindowsLayer& layer) {
    std::string program = command.program.native();
    if (program.empty()) return start_error(ENOENT);

    std::vector<std::string> argv_text;
    argv_text.reserve(command.args.size() + 2);
    std::optional<std::vector<std::string>> env_text;
    if (is_windows_program(command.program)) {
        // The layer cannot tell the player that the program is missing, so
        // the start fails here as it would on Windows. The path is made
        // absolute before the child changes to its working folder.
        std::error_code ec;
        auto exe = std::filesystem::absolute(command.program, ec);
        if (ec) return start_error(ec.value());
        struct stat st {};
        if (::stat(exe.c_str(), &st) != 0) return start_error(errno);
        if (S_ISDIR(st.st_mode)) return start_error(EACCES);
        auto runner = find_layer_program(layer);
        if (!runner) return StartError{runner.error(), kNoAssociation, false, runner.error()};
        program = runner->native();
        argv_text.push_back(program);
        argv_text.push_back(exe.native());
        env_text = layer_environment(layer, environ);
    } else {
        argv_text.push_back(program);
    }
    for (const auto& a : command.args) argv_text.push_back(a);
    auto argv = pointers(argv_text);
    std::vector<char*> envp;
    if (env_text) envp = pointers(*env_text);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);

    // The child gets the standard handles and nothing else of the launcher:
    // libraries open sockets and files without close-on-exec, and a started
    // game or installer holding the peer port's listener or the page's
    // connection would keep them alive past the launcher's end.
    int rc = posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    if (rc == 0 && command.working_dir)
        rc = posix_spawn_file_actions_addchdir_np(&actions, command.working_dir->c_str());

    sigset_t none, all_defaults;
    sigemptyset(&none);
    sigemptyset(&all_defaults);
    for (int s : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGCHLD, SIGUSR1, SIGUSR2}) sigaddset(&all_defaults, s);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all_defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    if (rc == 0) {
        // posix_spawnp searches PATH only for a bare name; a path is used as is.
        rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), env_text ? envp.data() : environ);
    }
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return start_error(rc);
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    for (;;) {
        pid_t r = ::waitpid(pid, &status, 0);
        if (r == pid) break;
        if (r < 0 && errno == EINTR) continue;
        return -1;
    }
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

StartResult<int> LinuxProcesses::run_and_wait(const ProcessCommand& command) {
    auto pid = start(command, layer_);
    if (!pid) return pid.failure();
    return wait_for(*pid);
}

StartResult<std::uint32_t> LinuxProcesses::spawn_detached(const ProcessCommand& command) {
    auto pid = start(command, layer_);
    if (!pid) return pid.failure();
    pid_t child = *pid;
    // The reaper only collects the exit status; it holds nothing else, and a
    // launcher that exits first simply leaves the child to init.
    std::thread([child] { wait_for(child); }).detach();
    return static_cast<std::uint32_t>(child);
}

StartResult<std::optional<std::uint32_t>> LinuxProcesses::start_elevated(const ProcessCommand& command) {
    auto pid = spawn_detached(command);
    if (!pid) return pid.failure();
    return std::optional<std::uint32_t>(*pid);
}

std::optional<std::string> LinuxProcesses::running_instance(std::uint32_t pid) const {
    auto stat = files::read_all(fmt::format("/proc/{}/stat", pid));
    if (!stat) return std::nullopt;
    // "pid (name) state ppid ...": the name may hold blanks and parentheses,
    // so the fields are counted from the last ')'. The start time, in clock
    // ticks since the boot, is the 20th field after it.
    auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream fields(stat->substr(close + 1));
    std::vector<std::string> after;
    for (std::string field; after.size() < 20 && fields >> field;) after.push_back(std::move(field));
    if (after.size() < 20) return std::nullopt;
    if (after[0] == "Z" || after[0] == "X") return std::nullopt;  // ended, not yet collected
    auto boot = files::read_all("/proc/sys/kernel/random/boot_id");
    if (!boot) return std::nullopt;
    std::string boot_id = *boot;
    while (!boot_id.empty() && (boot_id.back() == '\n' || boot_id.back() == ' ')) boot_id.pop_back();
    return boot_id + "/" + after[19];
}

Result<std::filesystem::path> LinuxProcesses::current_executable() const {
    std::error_code ec;
    auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return err(os_error_text(ec));
    return p;
}

}  // namespace cvx::platform
