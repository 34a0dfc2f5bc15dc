// The window's transfers against the host's exchange task over a real data
// channel on the virtual clock: pastes, copies, sends, receives, drops,
// their busy rules and the texts the user sees.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "platform/png.h"
#include "tests/support/case_name.h"
#include "tests/support/exchange_pair.h"
#include "tests/support/log_capture.h"
#include "tests/support/shell_transcript.h"
#include "tests/support/temp_folder.h"
#include "viewer/shell/shell.h"

namespace qs::viewer::shell {
namespace {

using namespace std::chrono_literals;
using platform::fake::PasteboardContent;
namespace fs = std::filesystem;

// A session whose only part here is its exchange.
class ExchangeSession final : public SessionHandle {
 public:
  // Shares ownership of the fixture's exchange, so a test that shuts it down or reads its snapshot
  // acts on the same object the shell uses.
  explicit ExchangeSession(std::shared_ptr<Exchange> exchange) : exchange_(std::move(exchange)) {}
  void set_preferences(const Preferences&) override {}
  bool select_monitor(displays::Choice) override { return false; }
  void set_video_codec(bool) override {}
  bool can_switch_codec() const override { return false; }
  void set_host_mute(bool) override {}
  bool host_can_mute() const override { return false; }
  bool send_control(protocol::ControlMessage) override { return false; }
  std::shared_ptr<Exchange> exchange() const override { return exchange_; }

 private:
  std::shared_ptr<Exchange> exchange_;
};

// This computer's clipboard in memory.
class MemoryLocal final : public clipboard::Local {
 public:
  // The count rises on write() alone. Tests that assign content directly leave it unchanged.
  std::optional<std::int64_t> change_count() override { return count; }
  // An empty clipboard is a successful read holding nullopt, not an error.
  Result<std::optional<Content>> read() override { return content; }
  // A refusal returns before anything changes, so the earlier content and count survive a failed
  // write.
  Result<void> write(const Content& c) override {
    if (refuse) return fail(*refuse);
    content = c;
    ++count;
    return {};
  }
  std::optional<Content> content;
  // When set, write() fails with this text, which the shell is expected to show after "Could not
  // copy here: ".
  std::optional<std::string> refuse;
  std::int64_t count = 0;
};

// The window layer's pasteboard files and image conversion.
class FakeFiles final : public WindowFiles {
 public:
  std::optional<std::string> clipboard_files() override { return pasteboard_files; }
  // The path is recorded before the refusal is looked at, so converted tells whether a conversion
  // was asked for, even one that failed. The returned bytes do not depend on the file.
  std::variant<std::vector<std::uint8_t>, ImageRefusal> image_file(const std::string& path) override {
    converted.push_back(path);
    if (refusal) return *refusal;
    return png;
  }
  // A JSON array of paths as text. "[]" means no files were copied, while nullopt means the list
  // could not be read; the shell reports these differently.
  std::optional<std::string> pasteboard_files = std::string("[]");
  std::optional<ImageRefusal> refusal;
  std::vector<std::uint8_t> png;
  std::vector<std::string> converted;
};

// A 4 by 4 picture with four bytes a pixel, so 64 bytes of value 200. The result is dereferenced
// unchecked, so encoding has to succeed.
std::vector<std::uint8_t> small_png() {
  const std::vector<std::uint8_t> rgba(4 * 4 * 4, 200);
  return *platform::encode_png(4, 4, rgba.data());
}

// Runs a real Shell against the exchange pair. Actions enter through action() or direct calls,
// pass_until() lets the work proceed, and tests read the outcome from the shell's model and the
// host's pasteboard or folders. The window and connection are built on out, so out must stay
// declared before them.
class ShellTransfers : public testing::ExchangePair {
 protected:
  ShellTransfers() : window(out), connection(out) {
    (void)test::log_lines();
    files->png = small_png();
  }
  // The shell is null if a test never called start(). Otherwise it is reset here by hand, while
  // the connection, clock and executor it was given still exist.
  ~ShellTransfers() override {
    // Every transfer task has ended before the shell goes.
    EXPECT_TRUE(pass_until([&] { return !shell || !shell->model().transfer.busy; }, 120s));
    pass(300ms);
    shell.reset();
  }

  // Connects first because the session needs the exchange, and puts the session in place before
  // the shell is told it is connected. Tests that offer host files fill the pasteboard before
  // calling this, then wait for the announcement. The settings are JSON text, which is how one
  // test switches on automatic receiving.
  void start(std::string_view settings = "{}", bool with_connect = true) {
    if (with_connect) connect();
    ShellConfig c;
    c.device = "host-1";
    c.device_name = "Studio";
    c.ui_source = bridge::ui_source_from_env();
    // The connection and clock are passed as plain pointers to objects the fixture keeps, so they
    // must outlive the shell.
    c.connection = &connection;
    c.clock = &clock;
    c.viewer = Viewer::parse(protocol::JsonValue::parse(settings));
    c.capabilities = bridge::Capabilities::desktop(false);
    c.save = [](std::string_view, const Viewer&, std::optional<std::uint64_t>) {};
    // Runs each job at once on the calling thread, so no worker thread takes part and results come
    // in a repeatable order.
    c.offload = [](std::function<void()> job) { job(); };
    c.ports.runtime = ctx.get_executor();
    c.ports.clipboard = local;
    c.ports.files = files;
    shell = std::make_unique<Shell>(std::move(c));
    if (exchange) connection.session = std::make_shared<ExchangeSession>(exchange);
    shell->set_state(bridge::State::Connected, std::nullopt, std::nullopt);
  }

  // Pastes the text into the envelope unescaped, so it must be a complete JSON object. Messages
  // take the same entry point as ones from the page.
  void action(const std::string& json) {
    shell->page_message("http://127.0.0.1:47733/", R"({"type":"action","action":)" + json + "}", window);
  }

  // Works until the running action has ended.
  bool idle() {
    // Returns at once if nothing is busy. It proves something only after an action that has
    // already set busy, which the shell does before the action call returns.
    return pass_until([&] { return !shell->model().transfer.busy; }, 300s);
  }
  // Works until the status reads `text`.
  bool status_is(const std::string& text) {
    // Needs the whole text to match and succeeds at once if the status already reads it. A text
    // repeated by two actions must be told apart by the report count instead.
    return pass_until([&] { return shell->model().transfer.status == text; }, 300s);
  }
  // Returns a copy, so a value kept in a variable does not follow later changes.
  bridge::Transfer state() { return shell->model().transfer; }

  // The temporary stream closes at the end of its statement, so the bytes are in the file before
  // the path is handed out. Binary mode keeps the size equal to the string's length.
  std::string write(const std::string& name, const std::string& bytes) {
    const std::string path = folder.sub(name);
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }

  test::TranscriptOut out;
  test::RecordingWindow window;
  test::RecordingConnection connection;
  std::shared_ptr<MemoryLocal> local = std::make_shared<MemoryLocal>();
  std::shared_ptr<FakeFiles> files = std::make_shared<FakeFiles>();
  std::unique_ptr<Shell> shell;
};

TEST_F(ShellTransfers, PastedTextReachesTheHostPasteboard) {
  start();
  action(R"({"name":"pasteText","text":"hello ✓"})");
  // Busy is already set here, before the test has let any work run, so a second action cannot slip
  // in between.
  EXPECT_TRUE(state().busy);
  ASSERT_TRUE(status_is("Text pasted on the remote computer."));
  EXPECT_FALSE(state().busy);
  EXPECT_EQ(text_on(*pasteboard), "hello ✓");
  EXPECT_TRUE(test::logged("Text pasted on the remote computer."));
}

TEST_F(ShellTransfers, ReceivedHostClipboardGoesToThePage) {
  pasteboard->set(PasteboardContent::with_text("from the host"));
  start();
  action(R"({"name":"receiveClipboard"})");
  ASSERT_TRUE(status_is("Remote clipboard received. Choose Copy here to use it on this device."));
  const auto t = state();
  EXPECT_FALSE(t.busy);
  EXPECT_EQ(t.text, "from the host");
  EXPECT_EQ(t.image, std::nullopt);
  // Moves from 0 to 1 with the first received content, so the page can tell that something new
  // arrived.
  EXPECT_EQ(t.clipboard_revision, 1u);
  EXPECT_FALSE(local->content) << "receiving only shows it on the page";
}

TEST_F(ShellTransfers, CopyFromTheHostWritesThisClipboard) {
  pasteboard->set(PasteboardContent::with_text("selected"));
  start();
  shell->copy_clipboard();
  // Waits for a first report before comparing the text, so a wrong message fails with its wording
  // printed by the next check.
  ASSERT_TRUE(pass_until([&] { return state().report > 0; }, 300s));
  ASSERT_TRUE(status_is("Copied from the remote computer.")) << state().status;
  ASSERT_TRUE(local->content);
  EXPECT_EQ(local->content->as_text(), "selected");
  // The host was asked to copy its selection exactly once; the text did not simply come from what
  // was already on its pasteboard.
  EXPECT_EQ(recording->count("copy-selection"), 1u);
}

TEST_F(ShellTransfers, CopyHereReportsTheLocalOutcome) {
  start();
  action(R"({"name":"copyHere","payload":{"mime":"text/plain","text":"to keep"}})");
  // Checked without waiting: a local copy finishes inside the action call.
  EXPECT_EQ(state().status, "Copied to this device.");
  EXPECT_EQ(local->content->as_text(), "to keep");
  local->refuse = "the pasteboard is gone";
  action(R"({"name":"copyHere","payload":{"mime":"text/plain","text":"again"}})");
  EXPECT_EQ(state().status, "Could not copy here: the pasteboard is gone");
  // A payload the bridge refuses does nothing.
  const auto reports = state().report;
  action(R"({"name":"copyHere","payload":{"mime":"image/png","data":"not base64!"}})");
  EXPECT_EQ(state().report, reports);
}

TEST_F(ShellTransfers, ChosenFilesAreSavedOnTheHost) {
  start();
  window.chosen = {write("a.txt", "alpha"), write("b.txt", "beta")};
  action(R"({"name":"chooseFiles"})");
  EXPECT_TRUE(state().busy);
  EXPECT_TRUE(state().file_active);
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().status, "Saved to the remote Downloads/Quillstone folder: a.txt, b.txt.");
  EXPECT_FALSE(state().file_active);
  EXPECT_EQ(read_file(host_downloads() + "/a.txt"), "alpha");
  // Stops the test if rows are missing, since the next line indexes the list.
  ASSERT_EQ(state().transfers.size(), 2u);
  EXPECT_EQ(state().transfers[0].state, "done");
}

TEST_F(ShellTransfers, ASecondActionWaitsForTheFirst) {
  start();
  // 6 * 1048576 is 6291456 bytes, enough that the upload is still running when the later actions
  // arrive.
  const std::string big = write("big.bin", std::string(6 * 1048576, 'x'));
  window.chosen = {big};
  action(R"({"name":"chooseFiles"})");
  ASSERT_TRUE(state().busy);
  const auto reports = state().report;
  // Choosing again is ignored silently; a paste is refused with a text.
  window.chosen = {write("other.txt", "o")};
  action(R"({"name":"chooseFiles"})");
  EXPECT_EQ(state().report, reports);
  local->content = Content::text("paste me");
  shell->paste_clipboard();
  // The refusal takes over the status line while the upload goes on. Once the upload ends its own
  // result replaces it, which the checks after idle() confirm.
  ASSERT_TRUE(status_is("Wait for the current transfer to finish."));
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().status, "Saved to the remote Downloads/Quillstone folder: big.bin.");
  EXPECT_FALSE(fs::exists(host_downloads() + "/other.txt"));
}

TEST_F(ShellTransfers, CancelOfAllStopsAnUpload) {
  start();
  window.chosen = {write("big.bin", std::string(6 * 1048576, 'x'))};
  action(R"({"name":"chooseFiles"})");
  // Cancels after the host has recorded the start, so the test covers stopping an upload under way
  // and not one that has yet to begin.
  ASSERT_TRUE(pass_until([&] { return recording->count("send-start") > 0; }));
  action(R"({"name":"cancelTransfer"})");
  // A cancel without an id raises the stop flag. The next test sends an id and expects the flag to
  // stay down.
  EXPECT_TRUE(shell->transfer_stop()->load());
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().status, "Transfer cancelled");
  ASSERT_FALSE(state().transfers.empty());
  EXPECT_EQ(state().transfers[0].state, "cancelled");
}

TEST_F(ShellTransfers, CancelOfOneRowStopsOnlyThatTransfer) {
  start();
  window.chosen = {write("big.bin", std::string(6 * 1048576, 'x'))};
  action(R"({"name":"chooseFiles"})");
  // Cancelled once its bytes flow (the host knows the transfer by then).
  ASSERT_TRUE(pass_until([&] {
    const auto rows = exchange->snapshot().transfers;
    return !rows.empty() && rows[0].bytes > 0;
  }));
  // The id comes from the exchange's own snapshot, read once bytes have moved, and is what the
  // cancel action must name.
  const std::uint32_t id = exchange->snapshot().transfers[0].id;
  action(R"({"name":"cancelTransfer","id":)" + std::to_string(id) + "}");
  // The row was stopped through its id, so the general stop flag stays down, yet the status text
  // is the same as for a general cancel.
  EXPECT_FALSE(shell->transfer_stop()->load());
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().status, "Transfer cancelled");
  EXPECT_EQ(state().transfers[0].state, "cancelled");
}

TEST_F(ShellTransfers, CancelWithoutASessionLeavesTheStopFlag) {
  start();
  // Takes the session away while the shell still counts as connected, so the cancel finds no
  // exchange to act on.
  connection.session = nullptr;
  action(R"({"name":"cancelTransfer"})");
  EXPECT_FALSE(shell->transfer_stop()->load());
}

// The two optional fields differ when empty: no file list means reading it failed, while no
// content means the clipboard holds nothing usable.
struct PasteboardCase {
  std::string name;
  std::optional<std::string> files;  // the window's file list
  std::optional<Content> content;    // this clipboard
  std::string status;
};
std::string describe(const PasteboardCase& c) { return c.name; }

// Uses WithParamInterface because the fixture already brings in the GoogleTest base class;
// TestWithParam would add a second one.
class PastesThisClipboard : public ShellTransfers, public ::testing::WithParamInterface<PasteboardCase> {};

TEST_P(PastesThisClipboard, Reports) {
  const auto& c = GetParam();
  start();
  // Set after start(), so the paste has to read the clipboard when it is asked for and cannot rely
  // on values from startup.
  files->pasteboard_files = c.files;
  local->content = c.content;
  shell->paste_clipboard();
  ASSERT_TRUE(status_is(c.status)) << state().status;
  ASSERT_TRUE(idle());
}

// The last row has text on the clipboard and still expects an error: a file list that cannot be
// read stops the paste and does not fall back to the text.
INSTANTIATE_TEST_SUITE_P(
    Table, PastesThisClipboard,
    ::testing::ValuesIn(std::vector<PasteboardCase>{
        {"text", "[]", Content::text("typed"), "Text pasted on the remote computer."},
        {"image", "[]", Content::image(small_png()),
         "Image pasted into the active remote app. The app must support image paste."},
        {"nothing", "[]", std::nullopt, "This clipboard format is not supported. Copy text, an image or files."},
        {"unreadable file list", std::nullopt, Content::text("x"), "Could not read the clipboard."},
    }),
    test::DescribedName{});

TEST_F(ShellTransfers, CopiedFilesArePastedAsFiles) {
  start();
  const std::string a = write("pasted.txt", "p");
  // The path goes into the JSON array unescaped, which works as long as the test folder's path has
  // no quote or backslash.
  files->pasteboard_files = "[\"" + a + "\"]";
  shell->paste_clipboard();
  ASSERT_TRUE(status_is("Saved to the remote Downloads/Quillstone folder: pasted.txt."));
  EXPECT_EQ(read_file(host_downloads() + "/pasted.txt"), "p");
}

TEST_F(ShellTransfers, AClosedExchangeAsksForANewerHost) {
  start();
  local->content = Content::text("x");
  // Closes the exchange after connecting, so the session still hands one out but it can no longer
  // carry transfers.
  exchange->shutdown();
  shell->paste_clipboard();
  ASSERT_TRUE(status_is("Update the host to 0.1.8 or newer to transfer text and files."));
  const std::string png = write("shot.png", "x");
  shell->drop_files_with({png}, false);
  // The paste made the first report and the drop the second. Both give the same text, so the count
  // is what shows that the drop was answered too.
  EXPECT_EQ(state().report, 2u);
}

TEST_F(ShellTransfers, OfferedFilesAreAnnouncedOncePerRevision) {
  const std::string a = write("offered.txt", "offered");
  pasteboard->set(PasteboardContent::with_files({"file://" + a}));
  start();
  // The refresh below has nothing to tell until the host's file list has crossed the channel.
  ASSERT_TRUE(announced_after(0));
  shell->refresh_transfer();
  EXPECT_EQ(state().status, "1 file copied on the remote computer. Choose Receive in Settings → Clipboard & Files.");
  const auto reports = state().report;
  // The list has not changed since the last refresh, so this one must stay silent; otherwise
  // repeated refreshes would keep rewriting the status line.
  shell->refresh_transfer();
  EXPECT_EQ(state().report, reports);
  ASSERT_EQ(state().remote_files.size(), 1u);

  action(R"({"name":"receiveAll"})");
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().status, "Saved 1 file to Downloads/Quillstone.");
  EXPECT_TRUE(state().reveal);
  // Names the saved file itself, not its folder.
  EXPECT_EQ(shell->received_path(), viewer_downloads() + "/offered.txt");
  EXPECT_EQ(read_file(viewer_downloads() + "/offered.txt"), "offered");
}

TEST_F(ShellTransfers, TheSessionsSnapshotsReachThePage) {
  const std::string a = write("pushed.txt", "p");
  pasteboard->set(PasteboardContent::with_files({"file://" + a}));
  start();
  ASSERT_TRUE(announced_after(0));
  // Delivers the snapshot as a session event instead of calling refresh_transfer(). The resulting
  // status text must be the same on both ways in.
  shell->status(Status::Transfer{std::make_shared<const TransferSnapshot>(exchange->snapshot())});
  EXPECT_TRUE(state().available);
  // The size is 1 because the file holds the single byte "p".
  EXPECT_EQ(state().remote_files, (std::vector<RemoteFile>{{"pushed.txt", 1, false}}));
  EXPECT_EQ(state().status, "1 file copied on the remote computer. Choose Receive in Settings → Clipboard & Files.");
  shell->status(Status::Transfer{});  // an empty event changes nothing
  EXPECT_EQ(state().report, 1u);
}

TEST_F(ShellTransfers, TwoReceivedFilesAreCounted) {
  const std::string a = write("one.txt", "1"), b = write("two.txt", "2");
  fs::create_directories(folder.sub("dir"));
  // The folder sits between the two files, which gives it index 1. The offer counts it, so the
  // page hears of 3 files, but receiving skips it and reports 2 saved.
  pasteboard->set(PasteboardContent::with_files({"file://" + a, "file://" + folder.sub("dir"), "file://" + b}));
  start();
  ASSERT_TRUE(announced_after(0));
  shell->refresh_transfer();  // the page has been told of the offer
  EXPECT_EQ(state().status, "3 files copied on the remote computer. Choose Receive in Settings → Clipboard & Files.");
  action(R"({"name":"receiveAll"})");
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().status, "Saved 2 files to Downloads/Quillstone.");
  // With several files saved, the path is that of the last one.
  EXPECT_EQ(shell->received_path(), viewer_downloads() + "/two.txt");
  // One entry by its index: a folder alone saves nothing.
  action(R"({"name":"receiveFile","index":1})");
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().status, "Folders are skipped. Copy the files inside instead.");
  // The earlier receive had turned reveal on, so a receive that saves nothing must turn it off
  // again.
  EXPECT_FALSE(state().reveal);
}

TEST_F(ShellTransfers, FoldersOnlyAreToldOncePerRevision) {
  fs::create_directories(folder.sub("only-dir"));
  pasteboard->set(PasteboardContent::with_files({"file://" + folder.sub("only-dir")}));
  start();
  ASSERT_TRUE(announced_after(0));
  // Counted before the refreshes so that the check below measures the increase and not lines
  // logged earlier.
  const std::size_t before = test::count_logged("Folders are skipped");
  shell->refresh_transfer();
  shell->refresh_transfer();
  EXPECT_EQ(state().status, "Folders are skipped. Copy the files inside instead.");
  // Two refreshes of one revision log the text once.
  EXPECT_EQ(test::count_logged("Folders are skipped"), before + 1);
  EXPECT_EQ(state().report, 1u);
}

TEST_F(ShellTransfers, AutomaticReceiveTakesANewListAtOnce) {
  const std::string a = write("auto.txt", "auto");
  pasteboard->set(PasteboardContent::with_files({"file://" + a}));
  start(R"({"receiveFiles":"auto"})");
  ASSERT_TRUE(announced_after(0));
  shell->refresh_transfer();
  // The refresh itself started the receive, with no action from the page.
  EXPECT_TRUE(state().busy);
  ASSERT_TRUE(idle());
  EXPECT_EQ(state().status, "Saved 1 file to Downloads/Quillstone.");
  const auto reports = state().report;
  shell->refresh_transfer();  // the same revision is not received again
  EXPECT_FALSE(state().busy);
  EXPECT_EQ(state().report, reports);
}

// Shows the same snapshot twice with an unavailable one between. Without that gap a repeated
// revision is silent; with it, the second showing is announced again and the report count goes up
// by one.
TEST_F(ShellTransfers, ASnapshotThatIsNotAvailableForgetsTheRevision) {
  const std::string a = write("again.txt", "a");
  pasteboard->set(PasteboardContent::with_files({"file://" + a}));
  start();
  ASSERT_TRUE(announced_after(0));
  TransferSnapshot snapshot = exchange->snapshot();
  shell->transfer_snapshot(snapshot);
  const auto reports = state().report;
  // A default snapshot is one that is not available, as the check after it confirms.
  TransferSnapshot gone;
  shell->transfer_snapshot(gone);
  EXPECT_FALSE(state().available);
  shell->transfer_snapshot(snapshot);
  EXPECT_EQ(state().report, reports + 1);
}

// Option is the modifier held during the drop. The converted flag says whether the picture path
// was taken, which the test reads from the paths FakeFiles recorded.
struct DropCase {
  std::string name;
  std::vector<std::string> files;  // names in the test folder
  bool option;
  std::string status;
  bool converted;
};
std::string describe(const DropCase& c) { return c.name; }

class Drops : public ShellTransfers, public ::testing::WithParamInterface<DropCase> {};

TEST_P(Drops, PasteOnePictureAndSendTheRest) {
  const auto& c = GetParam();
  start();
  std::vector<std::string> paths;
  // Each file gets the same bytes, which are no real picture, so the choice between pasting and
  // sending has to come from the file's name.
  for (const auto& n : c.files) paths.push_back(write(n, "picture bytes"));
  EXPECT_TRUE(shell->accepts_files());
  shell->drop_files_with(paths, c.option);
  ASSERT_TRUE(status_is(c.status)) << state().status;
  ASSERT_TRUE(idle());
  EXPECT_EQ(!files->converted.empty(), c.converted);
  if (c.converted) {
    EXPECT_TRUE(pasteboard->content().image);
  }
}

// One picture is pasted, whatever the case of its extension. Holding Option, dropping two pictures
// or having no extension leads to a plain file transfer instead.
INSTANTIATE_TEST_SUITE_P(
    Table, Drops,
    ::testing::ValuesIn(std::vector<DropCase>{
        {"one upper-case PNG", {"Shot.PNG"}, false,
         "Image pasted into the active remote app. The app must support image paste.", true},
        {"one WebP", {"a.webp"}, false,
         "Image pasted into the active remote app. The app must support image paste.", true},
        {"one PNG with Option", {"Shot.png"}, true, "Saved to the remote Downloads/Quillstone folder: Shot.png.",
         false},
        {"two pictures", {"a.png", "b.jpg"}, false, "Saved to the remote Downloads/Quillstone folder: a.png, b.jpg.",
         false},
        {"no extension", {"README"}, false, "Saved to the remote Downloads/Quillstone folder: README.", false},
    }),
    test::DescribedName{});

// A png_size of 0 keeps the small PNG from the fixture; any other value replaces it with that many
// zero bytes.
struct ImageRefusalCase {
  std::string name;
  std::uint64_t file_size;
  std::optional<WindowFiles::ImageRefusal> refusal;
  std::size_t png_size;
  std::string status;
};
std::string describe(const ImageRefusalCase& c) { return c.name; }

class RefusedImages : public ShellTransfers, public ::testing::WithParamInterface<ImageRefusalCase> {};

TEST_P(RefusedImages, ReportTheLimit) {
  const auto& c = GetParam();
  start();
  const std::string path = folder.sub("big.jpg");
  { std::ofstream(path) << "x"; }
  // Sets the length without writing the content, so a file just over 64 MB costs little to make.
  fs::resize_file(path, c.file_size);
  files->refusal = c.refusal;
  if (c.png_size) files->png.assign(c.png_size, 0);
  shell->drop_files_with({path}, false);
  ASSERT_TRUE(status_is(c.status)) << state().status;
  ASSERT_TRUE(idle());
  EXPECT_FALSE(state().file_active);
  // No refused image may reach the host's pasteboard, wherever the refusal arose.
  EXPECT_FALSE(pasteboard->content().image);
}

// 67108865 is 64 * 1048576 + 1, one byte over the limit. In the first row the converter would
// succeed, so the refusal has to come from the file's size. In the last row the file is small and
// the converter succeeds with that many bytes, so the shell has to check the result's size as
// well.
INSTANTIATE_TEST_SUITE_P(
    Table, RefusedImages,
    ::testing::ValuesIn(std::vector<ImageRefusalCase>{
        {"file over 64 MB", 67108865, std::nullopt, 0,
         "Clipboard images are limited to 64 MB (PNG, JPEG, WebP or GIF)."},
        {"too many pixels", 10, WindowFiles::ImageRefusal::Pixels, 0,
         "Clipboard images are limited to 16 megapixels."},
        {"PNG too large", 10, WindowFiles::ImageRefusal::TooLarge, 0, "Converted clipboard image exceeds 64 MB."},
        {"not an image", 10, WindowFiles::ImageRefusal::Unreadable, 0, "Image conversion failed"},
        {"PNG over the limit anyway", 10, std::nullopt, 67108865, "Converted clipboard image exceeds 64 MB."},
    }),
    test::DescribedName{});

TEST_F(ShellTransfers, DropsAreRefusedOutsideAConnectedSession) {
  start();
  // Leaves the session and its exchange in place and changes the state alone, so the refusal
  // depends on the state and not on a missing session.
  shell->set_state(bridge::State::Reconnecting, std::nullopt, std::nullopt);
  EXPECT_FALSE(shell->accepts_files());
  shell->drop_files_with({write("a.txt", "a")}, false);
  // The drop is ignored without a text, unlike a drop on a closed exchange, which is answered with
  // one.
  EXPECT_EQ(state().report, 0u);
  EXPECT_FALSE(state().busy);
}

}  // namespace
}  // namespace qs::viewer::shell
