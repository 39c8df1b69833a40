#include "shell/drops.hpp"

#include <gtest/gtest.h>

using shell::dropped_file_path;

TEST(Drops, OnlyLocalFilesAreReportedEachByItsRealPath) {
    struct Case {
        const char* uri;
        const char* path;   // nullptr: refused
        const char* error;  // the reason, when refused
    };
    const Case cases[] = {
        {"file:///home/u/notes.txt", "/home/u/notes.txt", nullptr},
        {"file://localhost/home/u/notes.txt", "/home/u/notes.txt", nullptr},
        {"file://LocalHost/home/u/notes.txt", "/home/u/notes.txt", nullptr},
        {"file:/home/u/notes.txt", "/home/u/notes.txt", nullptr},
        // Escapes are decoded: the file's name as the file system has it.
        {"file:///home/u/my%20notes%23%25.txt", "/home/u/my notes#%.txt", nullptr},
        {"file:///home/u/caf%C3%A9.txt", "/home/u/caf\xc3\xa9.txt", nullptr},
        // A file of another machine: its path here would name a different file.
        {"file://otherhost/etc/passwd", nullptr, "a file of another machine"},
        {"file://files.example.org/home/u/notes.txt", nullptr, "a file of another machine"},
        // A name that is no UTF-8 text could only reach the page altered.
        {"file:///home/u/caf%E9.txt", nullptr, "the file name is not UTF-8 text"},
        {"file:///home/u/%FF%FE", nullptr, "the file name is not UTF-8 text"},
        // Not a file URI, or not one GLib reads as a file's path.
        {"https://example.org/notes.txt", nullptr, "not a local file URI"},
        {"/home/u/notes.txt", nullptr, "not a local file URI"},
        {"file:///home/u/a%2Fb", nullptr, "not a local file URI"},
        {"file:///home/u/notes.txt#part", nullptr, "not a local file URI"},
        {"", nullptr, "not a local file URI"},
    };
    for (const auto& c : cases) {
        const auto got = dropped_file_path(c.uri);
        if (c.path) {
            ASSERT_TRUE(got.ok()) << c.uri << ": " << got.error();
            EXPECT_EQ(*got, c.path) << c.uri;
        } else {
            ASSERT_FALSE(got.ok()) << c.uri << " gave " << *got;
            EXPECT_EQ(got.error(), c.error) << c.uri;
        }
    }
}
