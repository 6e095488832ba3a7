/*
 * Tries a speech model in a separate helper process, so that a model file which ends whatever
 * process loads it ends only the helper. A check starts as a list of arguments and files from one
 * of the two builder functions; check_speech_model spawns the helper with those arguments, waits
 * for it and turns its exit status into a verdict. On the helper's side run_speech_model_check
 * reads the same list and answers with one of the exit codes both sides share. Checks that passed
 * are remembered in a set guarded by a mutex.
 */
#include "transcription/speech_model_check.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "core/log.h"
#include "sherpa_onnx.h"
#include "transcription/parakeet_probe.h"
#include "transcription/whisper_genai.h"

extern char** environ;

namespace hx::transcription {
namespace fs = std::filesystem;
namespace {

constexpr const char* kTarget = "app_lib::transcription::speech_model_check";
// A load of the largest model with a decode of one second takes seconds; a
// helper still running after this long is ended.
constexpr std::chrono::minutes kCheckLimit{10};

// Exit codes of the helper, returned by run_speech_model_check and read back by
// check_speech_model, so the program and the helper have to be built with the same values.
constexpr int kLoaded = 0;
constexpr int kUsage = 2;
constexpr int kRefused = 3;
constexpr int kNoLibrary = 5;

// Allocated once and left undestroyed, like the set below, so a thread still checking a model
// while the process exits does not meet a destroyed mutex.
std::mutex& passed_mutex() {
  static std::mutex* m = new std::mutex();
  return *m;
}
std::set<std::string>& passed() {
  static std::set<std::string>* s = new std::set<std::string>();
  return *s;
}

// The arguments and, for each file, its size and change time: a model that
// is replaced on disk is checked again.
std::string check_key(const SpeechModelCheck& check) {
  std::string key;
  // The closing null character keeps the arguments apart: {"ab", "c"} and {"a", "bc"} give
  // different keys.
  for (const auto& a : check.args) key += a + '\0';
  for (const auto& f : check.files) {
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    const auto time = fs::last_write_time(f, ec);
    key += fmt::format("{}\x01{}\x01{}\x01", f.string(), ec ? 0 : size, time.time_since_epoch().count());
  }
  return key;
}

fs::path program_folder() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  return ec ? fs::path() : exe.parent_path();
}

// Beside the running program, then in the build's program folder.
std::optional<fs::path> find_helper() {
  std::vector<fs::path> candidates;
  // An empty folder is skipped, since joining it with the program's name would give a relative
  // path, looked up in the current directory.
  if (auto dir = program_folder(); !dir.empty()) candidates.push_back(dir / kSpeechCheckProgram);
#ifdef HALVEX_PROGRAM_DIR
  candidates.push_back(fs::path(HALVEX_PROGRAM_DIR) / kSpeechCheckProgram);
#endif
  for (const auto& c : candidates)
    if (::access(c.c_str(), X_OK) == 0) return c;
  return std::nullopt;
}

// Waits for the child, ending it after the limit. The wait status, or none
// when it could not be read.
std::optional<int> wait_for(pid_t pid) {
  // A pidfd becomes readable when the process ends, which lets poll wait with a limit; waitpid has
  // no timeout of its own.
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    int ready;
    do {
      ready = ::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(kCheckLimit).count()));
    } while (ready < 0 && errno == EINTR);
    // poll returns 0 when the limit ran out. The killed child is still reaped by waitpid below,
    // and its status then reads as signal 9, which the caller reports as Fatal.
    if (ready == 0) ::kill(pid, SIGKILL);
    ::close(pidfd);
  }
  int status = 0;
  pid_t got;
  // A signal handled on this thread can interrupt the wait, so EINTR repeats it; giving up there
  // would leave the child unreaped.
  do { got = ::waitpid(pid, &status, 0); } while (got < 0 && errno == EINTR);
  if (got != pid) return std::nullopt;
  return status;
}

// The decoding sequence on one second of silence.
int load_and_decode(const sherpa::OfflineRecognizerConfig& config) {
  if (!sherpa::api()) return kNoLibrary;
  const auto* recognizer = sherpa::create_offline_recognizer(config);
  if (!recognizer) return kRefused;
  const std::vector<float> silence(16000, 0.0f);
  (void)sherpa::decode_buffer(recognizer, 16000, silence);  // a missing result is the caller's to see
  sherpa::destroy_offline_recognizer(recognizer);
  return kLoaded;
}

}  // namespace

// The list comes out as kind, paths, provider, threads. run_speech_model_check wants exactly seven
// entries, so `paths` must hold four: 1 + 4 + 1 + 1.
SpeechModelCheck parakeet_model_check(const std::vector<std::string>& paths, const std::string& provider,
                                      std::uint32_t threads) {
  SpeechModelCheck c;
  c.args = {"parakeet"};
  c.args.insert(c.args.end(), paths.begin(), paths.end());
  c.args.push_back(provider);
  c.args.push_back(std::to_string(threads));
  c.files.assign(paths.begin(), paths.end());
  return c;
}

SpeechModelCheck whisper_model_check(const std::string& encoder, const std::string& decoder, const std::string& tokens,
                                     const std::string& provider, const std::string& language) {
  return SpeechModelCheck{{"whisper", encoder, decoder, tokens, provider, language}, {encoder, decoder, tokens}};
}

int run_speech_model_check(const std::vector<std::string>& a) {
  if (a.size() == 7 && a[0] == "parakeet") {
    std::uint32_t threads = 1;
    try {
      // stoul throws on text that does not start with a number and on one too large; both end as
      // wrong arguments instead of an exception leaving the helper.
      threads = static_cast<std::uint32_t>(std::stoul(a[6]));
    } catch (...) { return kUsage; }
    return load_and_decode(parakeet_recognizer_config(a[1], a[2], a[3], a[4], a[5], threads));
  }
  if (a.size() == 6 && a[0] == "whisper") {
    // An empty language still travels as an argument, which keeps the count at six, and becomes
    // "no language" here.
    const std::optional<std::string> language = a[5].empty() ? std::nullopt : std::optional<std::string>(a[5]);
    return load_and_decode(whisper_recognizer_config(WhisperModelPaths{a[1], a[2], a[3]}, a[4], language));
  }
  return kUsage;
}

Result<SpeechModelCheckOutcome> check_speech_model(const SpeechModelCheck& check) {
  // Taken before the helper runs, so a file whose size or time changes during the check gives a
  // different key next time and is tried again.
  const std::string key = check_key(check);
  {
    // The lock covers the lookup and not the helper's run, so two threads asking about the same
    // new model may each start a helper; the set still ends with one entry.
    std::lock_guard lock(passed_mutex());
    if (passed().contains(key)) return SpeechModelCheckOutcome{};
  }
  auto helper = find_helper();
  if (!helper)
    return fail(fmt::format("The model cannot be tried safely: {} is missing beside the program", kSpeechCheckProgram));

  // argv points into these strings, so argv_text must be complete before the pointers are taken
  // and must outlive the spawn.
  std::vector<std::string> argv_text{helper->string()};
  argv_text.insert(argv_text.end(), check.args.begin(), check.args.end());
  std::vector<char*> argv;
  for (auto& s : argv_text) argv.push_back(s.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // Standard error stays the program's, so the library's complaint reaches the log.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // A spawned process inherits the calling thread's signal mask; setting an empty one keeps
  // signals blocked here from staying blocked in the helper.
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
  pid_t pid = 0;
  // posix_spawn returns the error number instead of setting errno, hence strerror(rc) below.
  const int rc = posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return fail(
        fmt::format("The model cannot be tried safely: {} did not start: {}", kSpeechCheckProgram, std::strerror(rc)));

  const auto started = std::chrono::steady_clock::now();
  auto status = wait_for(pid);
  if (!status) return fail(fmt::format("The model cannot be tried safely: {} was lost", kSpeechCheckProgram));
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  SpeechModelCheckOutcome out;
  // Status 3 becomes Refused, while 0 and 5 keep the default Loads. Everything else, including 2
  // for wrong arguments and death by a signal, becomes Fatal with the detail filled in.
  if (WIFEXITED(*status) && WEXITSTATUS(*status) == kRefused) {
    out.verdict = SpeechModelVerdict::Refused;
  } else if (WIFEXITED(*status) && (WEXITSTATUS(*status) == kLoaded || WEXITSTATUS(*status) == kNoLibrary)) {
    // Without the library the program's own attempt fails with its text.
    if (WEXITSTATUS(*status) == kLoaded) {
      // Only a real load is remembered. Status 5 yields Loads too but proves nothing about the
      // model, so the next call asks the helper again.
      std::lock_guard lock(passed_mutex());
      passed().insert(key);
    }
  } else {
    out.verdict = SpeechModelVerdict::Fatal;
    out.detail = WIFSIGNALED(*status) ? fmt::format("signal {}", WTERMSIG(*status))
                                      : fmt::format("exit status {}", WEXITSTATUS(*status));
  }
  log::info(kTarget, "Speech model check: {} verdict={} ms={}", check.args.empty() ? "" : check.args[0],
            out.verdict == SpeechModelVerdict::Loads     ? "loads"
            : out.verdict == SpeechModelVerdict::Refused ? "refused"
                                                         : out.detail,
            ms);
  return out;
}

}  // namespace hx::transcription
