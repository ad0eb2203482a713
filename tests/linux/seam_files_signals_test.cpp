// The seam's services that both backends share: files written whole, and termination signals
// handed to the program only between seam calls.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "fake_machine.h"
#include "platform/platform.h"

namespace {

namespace fs = std::filesystem;

struct Dir {
    fs::path path;
    Dir() {
        // mkdtemp fills in the six X's in place, so the template has to be a writable array, not a
        // string literal.
        char t[] = "/tmp/hvseam-XXXXXX";
        path = mkdtemp(t);
    }
    // The error_code overload reports a failed removal instead of throwing out of a destructor.
    // Links are removed as links, so their targets are not touched through them.
    ~Dir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

using fake::slurp;

// The temporary stream is closed at the end of the statement, so the bytes are in the file before
// the caller goes on.
void put(const fs::path& p, const std::string& s) {
    std::ofstream(p, std::ios::binary) << s;
}

// What stands at the name before the write, and what the write must do with it.
enum class Planted { kNothing, kFile, kLinkToFile, kDanglingLink, kDirectory, kFifo };

TEST(FilesWrittenWhole, NeverThroughAPlantedNameAndNeverHalfDone) {
    struct Case {
        Planted planted;
        int err;  // 0: the name holds the new bytes afterwards
    } cases[] = {
        {Planted::kNothing, 0},      {Planted::kFile, 0},           {Planted::kLinkToFile, 0},
        {Planted::kDanglingLink, 0}, {Planted::kDirectory, EISDIR}, {Planted::kFifo, EINVAL},
    };
    // Each row gets its own directory, so that the entry count at the end starts from the victim
    // alone.
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.planted));
        Dir d;
        const fs::path name = d.path / "errorid.tmp";
        const fs::path victim = d.path / "victim";
        put(victim, "root's own file\n");
        switch (c.planted) {
            case Planted::kNothing:
                break;
            case Planted::kFile:
                // Longer than the five bytes of "PASS\n": writing over it without cutting it off
                // would leave a tail that the comparison below shows.
                put(name, "an earlier result, longer than the new one\n");
                break;
            case Planted::kLinkToFile:
                fs::create_symlink(victim, name);
                break;
            case Planted::kDanglingLink:
                // The target does not exist. Creating a file through the link would make it
                // appear, which the exists check catches.
                fs::create_symlink(d.path / "made-by-the-attacker", name);
                break;
            case Planted::kDirectory:
                fs::create_directory(name);
                break;
            case Planted::kFifo:
                // Opening a FIFO for writing normally waits for a reader, and there is none here:
                // a plain open of the name would hang instead of giving EINVAL.
                ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
                break;
        }
        const std::string data = "PASS\n";
        EXPECT_EQ(plat::write_file_whole(name.c_str(), data.data(), data.size()), c.err);
        EXPECT_EQ(slurp(victim), "root's own file\n") << "a link was followed";
        EXPECT_FALSE(fs::exists(d.path / "made-by-the-attacker"));
        if (c.err == 0) {
            EXPECT_FALSE(fs::is_symlink(name));
            EXPECT_EQ(slurp(name), data);
        }
        // No temporary file is left behind, whatever happened: the name alone stands beside the
        // victim.
        int entries = 0;
        // One entry is right for both outcomes: the new file after success, or the refused
        // directory or FIFO still in its place.
        for (const auto& e : fs::directory_iterator(d.path)) entries += e.path() != victim;
        EXPECT_EQ(entries, 1);
    }
}

TEST(FilesWrittenWhole, AFailedWriteLeavesTheOldFileAndNoTemporary) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to mount a full file system";
    Dir d;
    const fs::path mnt = d.path / "full";
    fs::create_directory(mnt);
    if (std::system(
            ("mount -t tmpfs -o size=64k tmpfs " + mnt.string() + " 2>/dev/null").c_str()) != 0)
        GTEST_SKIP() << "cannot mount a tmpfs here";
    const fs::path name = mnt / "saved.rom";
    put(name, "old content\n");
    // 256 KiB cannot fit the 64 KiB file system, so space runs out part way through the data.
    const std::string big(256 * 1024, 'x');
    EXPECT_EQ(plat::write_file_whole(name.c_str(), big.data(), big.size()), ENOSPC);
    EXPECT_EQ(slurp(name), "old content\n");
    int entries = 0;
    for (const auto& e : fs::directory_iterator(mnt)) entries += e.path() != name;
    EXPECT_EQ(entries, 0);
    // Must come before d goes out of scope, since a directory that is still a mount point cannot
    // be removed.
    std::system(("umount " + mnt.string()).c_str());
}

TEST(FilesWrittenWhole, OwnFilesAreReadOnlyWhenTheyAreRegularUnlinkedAndOurs) {
    Dir d;
    const fs::path own = d.path / "own";
    put(own, "0123456789");
    char buf[4];
    std::size_t len = 0;
    // Bounded: never more than the buffer.
    EXPECT_EQ(plat::read_own_file(own.c_str(), buf, sizeof buf, &len), 0);
    // Ten bytes into a buffer of four: the call succeeds with the first part, so a long file is
    // cut, not refused.
    EXPECT_EQ(len, 4u);
    // The target is the file just read successfully, so ELOOP can only be due to the link.
    fs::create_symlink(own, d.path / "link");
    EXPECT_EQ(plat::read_own_file((d.path / "link").c_str(), buf, sizeof buf, &len), ELOOP);
    ASSERT_EQ(mkfifo((d.path / "fifo").c_str(), 0600), 0);
    EXPECT_EQ(plat::read_own_file((d.path / "fifo").c_str(), buf, sizeof buf, &len), EINVAL);
    if (geteuid() == 0) {
        // Root could still read the file, so EPERM comes from the ownership check and not from the
        // kernel's permissions.
        ASSERT_EQ(chown(own.c_str(), 65534, 65534), 0);
        EXPECT_EQ(plat::read_own_file(own.c_str(), buf, sizeof buf, &len), EPERM);
        // A directory someone else owns or can write to is not ours to keep files in.
        fs::create_directory(d.path / "shared");
        // Set with chmod because the umask would trim a creation mode. Root owns this directory,
        // so the write bits for others are what refuses it, sticky bit or not.
        chmod((d.path / "shared").c_str(), 01777);
        EXPECT_EQ(plat::make_own_dir((d.path / "shared").c_str()), EPERM);
    }
    EXPECT_EQ(plat::make_own_dir((d.path / "new").c_str()), 0);
    EXPECT_EQ(fs::status(d.path / "new").permissions(), fs::perms::owner_all);
    fs::create_symlink(d.path / "new", d.path / "dirlink");
    EXPECT_EQ(plat::make_own_dir((d.path / "dirlink").c_str()), ENOTDIR);
}

// ---- signals ---------------------------------------------------------------------------------

int handled = 0;
bool handled_held = false;

// Stores what it was given, so a test can tell a delivery at an ordinary seam call from one made
// by the last release.
void record(int sig, bool was_held) {
    handled = sig;
    handled_held = was_held;
}

TEST(Signals, HandedOverAtTheNextSeamCallUnlessHeld) {
    plat::on_signal(record);
    // The default action of all three is to end the process, so on_signal must have installed its
    // catcher before the first raise.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
        SCOPED_TRACE(sig);
        handled = 0;
        raise(sig);
        EXPECT_EQ(handled, 0) << "acted on inside the catcher";
        (void)plat::clock_ticks();
        EXPECT_EQ(handled, sig);
        EXPECT_FALSE(handled_held);

        handled = 0;
        // Holds nest: after two holds the first release leaves the signal pending, and only the
        // second hands it over.
        plat::hold_signals();
        plat::hold_signals();
        raise(sig);
        (void)plat::clock_ticks();
        plat::delay_ms(1);
        plat::release_signals();
        EXPECT_EQ(handled, 0) << "handed over while still held";
        plat::release_signals();
        EXPECT_EQ(handled, sig);
        EXPECT_TRUE(handled_held);
    }
    plat::on_signal(nullptr);
}

}  // namespace
