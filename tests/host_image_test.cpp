// host_image_test.cpp - the image file as flash (platform/host/image_file.cpp)
// without envctl around it: what it writes to the file, what it refuses to
// open, and an image opened read-only.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "image_file.h"
#include "simtest.h"

namespace {

using namespace simtest;
using host::ImageFile;

class TempDir {
public:
    TempDir() {
        char tmpl[] = "/tmp/host_image_test.XXXXXX";
        char *d = mkdtemp(tmpl);
        EXPECT_NE(d, nullptr);
        path_ = d ? d : "/tmp";
    }
    ~TempDir() { std::system(("rm -rf '" + path_ + "'").c_str()); }
    std::string file(const std::string &name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

std::vector<std::uint8_t> file_bytes(const std::string &path) {
    std::ifstream f(path, std::ios::binary);
    return std::vector<std::uint8_t>((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
}

void write_file(const std::string &path, std::size_t len, std::uint8_t v) {
    std::ofstream f(path, std::ios::binary);
    std::vector<char> b(len, char(v));
    f.write(b.data(), std::streamsize(len));
}

// A new image of kSize bytes at `path`, opened read-write.
std::unique_ptr<ImageFile> create(const std::string &path, std::string *err) {
    int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    EXPECT_GE(fd, 0);
    std::unique_ptr<ImageFile> f = ImageFile::create(fd, kSize, kEs, err);
    if (!f)
        ::close(fd);
    return f;
}

std::unique_ptr<ImageFile> open_image(const std::string &path, std::uint32_t erasesize, bool writable,
                                      std::string *err) {
    std::unique_ptr<ImageFile> f;
    EXPECT_EQ(ImageFile::open(path, erasesize, writable, &f, err), ImageFile::Result::Ok) << *err;
    return f;
}

// Programs and erases land in the file as they are made; programming only
// clears bits; a reopened image holds what was written.
TEST_F(HostTest, ImageFileWritesThroughAndRoundTrips) {
    TempDir dir;
    const std::string path = dir.file("flash.img");
    std::string err;
    std::vector<std::uint8_t> zeros(kEs, 0), pattern(kPs), out(kEs);
    for (std::size_t i = 0; i < kPs; ++i)
        pattern[i] = std::uint8_t(i);
    {
        auto f = create(path, &err);
        ASSERT_NE(f, nullptr) << err;
        std::vector<std::uint8_t> bytes = file_bytes(path);
        ASSERT_EQ(bytes.size(), kSize);
        EXPECT_TRUE(all_are(bytes.data(), kSize, 0xFF));
        EXPECT_EQ(f->name(), "image");
        EXPECT_EQ(f->num_blocks(), kBlocks);

        std::size_t retlen = 0;
        ASSERT_EQ(f->write(kEs, kEs, &retlen, zeros.data()), 0);
        EXPECT_EQ(retlen, kEs);
        bytes = file_bytes(path);  // at once, the image still open
        EXPECT_TRUE(all_are(bytes.data() + kEs, kEs, 0x00));
        ASSERT_EQ(f->erase(kEs, kEs), 0);
        ASSERT_EQ(f->read(kEs, kEs, &retlen, out.data()), 0);
        EXPECT_TRUE(all_are(out.data(), kEs, 0xFF));
        bytes = file_bytes(path);
        EXPECT_TRUE(all_are(bytes.data() + kEs, kEs, 0xFF));

        // Programming only clears bits: 0xF0 over the pattern.
        std::vector<std::uint8_t> f0(kPs, 0xF0);
        ASSERT_EQ(f->write(0, kPs, &retlen, pattern.data()), 0);
        ASSERT_EQ(f->write(0, kPs, &retlen, f0.data()), 0);
        ASSERT_EQ(f->read(0, kPs, &retlen, out.data()), 0);
        for (std::size_t i = 0; i < kPs; ++i)
            ASSERT_EQ(out[i], pattern[i] & 0xF0) << i;
        ASSERT_EQ(f->write(3 * kEs, kPs, &retlen, pattern.data()), 0);
        // An erase alone reaches the file too.
        ASSERT_EQ(f->write(2 * kEs, kEs, &retlen, zeros.data()), 0);
        ASSERT_EQ(f->erase(2 * kEs, kEs), 0);
        ASSERT_EQ(f->sync(), 0);
        bytes = file_bytes(path);
        EXPECT_TRUE(all_are(bytes.data() + 2 * kEs, kEs, 0xFF));
        EXPECT_EQ(f->file_errno(), 0);
    }
    std::vector<std::uint8_t> saved = file_bytes(path);
    auto f = open_image(path, kEs, true, &err);
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->size(), kSize);
    EXPECT_EQ(f->num_blocks(), kBlocks);
    std::vector<std::uint8_t> all(kSize);
    std::size_t retlen = 0;
    ASSERT_EQ(f->read(0, kSize, &retlen, all.data()), 0);
    EXPECT_EQ(all, saved);
    EXPECT_EQ(0, std::memcmp(all.data() + 3 * kEs, pattern.data(), kPs));
    // The reopened image writes through as well.
    ASSERT_EQ(f->erase(0, kEs), 0);
    ASSERT_EQ(f->sync(), 0);
    EXPECT_TRUE(all_are(file_bytes(path).data(), kEs, 0xFF));
}

// An erase that cannot be written fails itself, as a flash's erase does:
// the block keeps its data and the next access of another block works (an
// erase left for later would blame that access).
TEST_F(HostTest, ImageFileEraseFailsAsItself) {
    TempDir dir;
    const std::string path = dir.file("flash.img");
    std::string err;
    auto f = create(path, &err);
    ASSERT_NE(f, nullptr) << err;
    std::vector<std::uint8_t> zeros(kEs, 0), out(kEs);
    std::size_t retlen = 0;
    ASSERT_EQ(f->write(kEs, kEs, &retlen, zeros.data()), 0);
    ASSERT_EQ(::setenv("ENVCTL_TEST_HOOK", "fail-write=28", 1), 0);
    const int r = f->erase(kEs, kEs);
    ::unsetenv("ENVCTL_TEST_HOOK");
    EXPECT_NE(r, 0);
    EXPECT_EQ(f->file_errno(), 28);
    EXPECT_STREQ(f->file_op(), "erase");
    EXPECT_EQ(f->read(2 * kEs, kEs, &retlen, out.data()), 0);
    EXPECT_EQ(f->read(kEs, kEs, &retlen, out.data()), 0);
    EXPECT_EQ(out, zeros);
    EXPECT_TRUE(all_are(file_bytes(path).data() + kEs, kEs, 0x00));
}

TEST_F(HostTest, ImageFileOpenErrors) {
    TempDir dir;
    write_file(dir.file("odd.img"), kEs + 1, 0xFF);
    write_file(dir.file("empty.img"), 0, 0xFF);
    write_file(dir.file("ok.img"), kEs * 2, 0xFF);
    mkdir(dir.file("adir").c_str(), 0755);
    struct Row {
        std::string path;
        std::uint32_t erasesize;
        std::string cause, cause_writable;  // in the message, next to the path
    } rows[] = {
        {dir.file("missing.img"), kEs, "No such file", "No such file"},
        {dir.file("odd.img"), kEs, "not a whole number", "not a whole number"},
        {dir.file("empty.img"), kEs, "not a whole number", "not a whole number"},
        {dir.file("ok.img"), kEs * 4, "not a whole number", "not a whole number"},
        // open() itself refuses a directory for writing.
        {dir.file("adir"), kEs, "not a regular file", "Is a directory"},
    };
    for (const Row &r : rows) {
        for (bool writable : {false, true}) {
            SCOPED_TRACE(r.path + (writable ? " read-write" : " read-only"));
            std::string err;
            std::unique_ptr<ImageFile> f;
            EXPECT_EQ(ImageFile::open(r.path, r.erasesize, writable, &f, &err), ImageFile::Result::Unusable);
            EXPECT_EQ(f, nullptr);
            EXPECT_NE(err.find(r.path), std::string::npos) << err;
            EXPECT_NE(err.find(writable ? r.cause_writable : r.cause), std::string::npos) << err;
        }
    }
}

// An image opened read-only can still be inspected; programs and erases
// fail before touching it.
TEST_F(HostTest, ImageFileReadOnlyReadsWorkWritesFail) {
    TempDir dir;
    const std::string path = dir.file("ro.img");
    std::string err;
    ASSERT_NE(create(path, &err), nullptr) << err;
    auto f = open_image(path, kEs, false, &err);
    ASSERT_NE(f, nullptr);
    std::uint8_t buf[16];
    std::size_t ret = 0;
    EXPECT_EQ(f->read(0, sizeof buf, &ret, buf), 0);
    EXPECT_EQ(ret, sizeof buf);
    EXPECT_EQ(f->write(0, sizeof buf, &ret, buf), -sim::kEROFS);
    EXPECT_EQ(f->erase(0, kEs), -sim::kEROFS);
    EXPECT_EQ(f->sync(), 0);
    EXPECT_TRUE(all_are(file_bytes(path).data(), kSize, 0xFF));
}

}  // namespace
