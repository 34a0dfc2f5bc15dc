// Installing an update bundle of 100 MiB against a reference measured in
// the same run, round by round (ratio = reference time / ours; below 1
// means ours costs more):
//  - ours: the installer's preparation of a signed release archive (the
//    extraction beside the bundle without following links, then the check
//    of every file's SHA-256, size and mode against the signed manifest,
//    the folders, links and Info.plist), the swap with the installed bundle
//    (one renameat2 exchange) and the removal of what is left;
//  - the reference: a plain copy of the same files out of the archive's
//    folder plus a SHA-256 of each, then its removal.
// The relaunch that follows a real installation is left out: it starts a
// helper that outlives the benchmark.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "base/encoding.h"
#include "bench/support/rounds.h"
#include "menubar/services/update_installer.h"
#include "tools/local-services/release_archive.h"
#include "tools/local-services/release_signing.h"

using qs::bench::Rounds;
using qs::bench::seconds;
namespace fs = std::filesystem;

namespace {

constexpr std::string_view kIdentifier = "com.quillstone.host";
constexpr int kFiles = 100;
constexpr std::size_t kFileBytes = 1 << 20;

void write_file(const fs::path& path, const std::string& bytes, fs::perms mode = fs::perms(0644)) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
  fs::permissions(path, mode);
}

// A bundle of 100 files of 1 MiB of noise plus what a bundle carries,
// signed and packed; the installed bundle beside it.
struct Fixture {
  fs::path root = fs::temp_directory_path() / ("qs-install-bench-" + std::to_string(::getpid()));
  fs::path installed = root / "Quillstone.app";
  fs::path made = root / "made";
  fs::path archive = root / "update.tar";
  std::vector<std::string> keys;
  bool ok = false;

  Fixture() {
    fs::remove_all(root);
    const std::string version = "9.0.1";
    const std::string plist = "<?xml version=\"1.0\"?>\n<plist version=\"1.0\">\n<dict>\n"
                              "  <key>CFBundleIdentifier</key>\n  <string>" + std::string(kIdentifier) +
                              "</string>\n  <key>CFBundleExecutable</key>\n  <string>Quillstone</string>\n"
                              "  <key>CFBundleShortVersionString</key>\n  <string>" + version +
                              "</string>\n</dict>\n</plist>\n";
    write_file(made / "Contents/Info.plist", plist);
    write_file(made / "Contents/version", version + "\n");
    write_file(made / "Contents/MacOS/Quillstone", "#!/bin/sh\nexit 0\n", fs::perms(0755));
    std::mt19937_64 noise(7);
    for (int i = 0; i < kFiles; ++i) {
      std::string bytes(kFileBytes, '\0');
      for (std::size_t at = 0; at + 8 <= bytes.size(); at += 8) {
        const std::uint64_t v = noise();
        std::memcpy(bytes.data() + at, &v, 8);
      }
      write_file(made / "Contents/Resources" / ("part-" + std::to_string(i)), bytes);
    }
    write_file(installed / "Contents/Info.plist", plist);
    if (!qs::local_services::sign_bundle(made.string(), kIdentifier, version)) return;
    auto packed = qs::local_services::pack_bundle(made.string());
    if (!packed) return;
    write_file(archive, *packed, fs::perms(0600));
    auto key = qs::local_services::public_key_of(qs::local_services::kDevReleaseSeed);
    if (!key) return;
    keys = {*key};
    ok = true;
  }
  ~Fixture() { fs::remove_all(root); }
};

// Ours: prepare (extract and check), swap, remove what was swapped out.
bool install_once(const Fixture& f) {
  qs::menubar::BundleInstaller installer(f.installed.string(), f.archive.string(), "9.0.1",
                                         std::string(kIdentifier), f.keys);
  if (auto prepared = installer.prepare(); !prepared) {
    std::cerr << "prepare: " << prepared.error().to_string() << "\n";
    return false;
  }
  const std::string replacement = installer.replacement();
  const bool swapped = ::syscall(SYS_renameat2, AT_FDCWD, f.installed.c_str(), AT_FDCWD, replacement.c_str(),
                                 RENAME_EXCHANGE) == 0;
  // Back as it was for the next round (the same exchange again), then the
  // installer removes its private folder.
  if (swapped)
    (void)::syscall(SYS_renameat2, AT_FDCWD, f.installed.c_str(), AT_FDCWD, replacement.c_str(), RENAME_EXCHANGE);
  if (!swapped) std::cerr << "swap: " << std::strerror(errno) << "\n";
  installer.clean_up();
  return swapped;
}

// The reference: every file copied and hashed.
std::size_t copy_and_hash(const Fixture& f) {
  const fs::path into = f.root / "copy";
  std::size_t hashed = 0;
  for (const auto& e : fs::recursive_directory_iterator(f.made)) {
    const fs::path to = into / fs::relative(e.path(), f.made);
    if (e.is_directory()) {
      fs::create_directories(to);
      continue;
    }
    fs::create_directories(to.parent_path());
    fs::copy_file(e.path(), to);
    std::ifstream in(to, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    hashed += qs::crypto::sha256(qs::as_bytes(bytes)).size();
  }
  fs::remove_all(into);
  return hashed;
}

void BM_InstallA100MiBBundle(benchmark::State& state) {
  static Fixture fixture;
  if (!fixture.ok) {
    state.SkipWithError("the release archive could not be made");
    return;
  }
  Rounds rounds;
  for (auto _ : state) {
    bool installed = false;
    const double o = seconds([&] { installed = install_once(fixture); });
    if (!installed) {
      state.SkipWithError("the installation failed");
      return;
    }
    std::size_t hashed = 0;
    rounds.add(o, seconds([&] { hashed = copy_and_hash(fixture); }));
    benchmark::DoNotOptimize(hashed);
    state.SetIterationTime(o);
  }
  rounds.report(state, "ratio_vs_copy_and_sha256");
}
BENCHMARK(BM_InstallA100MiBBundle)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(8);

}  // namespace

BENCHMARK_MAIN();
