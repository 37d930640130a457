// Members decoded on several threads: every call gives the result, the
// messages, the questions, the output and the files that the same call
// gives on one thread, whatever the archive (damaged ones, skipped
// members, members larger than the workers may hold at once) and whatever
// the replies read from standard input.
#include <bzlib.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <csignal>
#include <sys/stat.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "harness.h"
#include "zip_builder.h"

using namespace corvix_test;

namespace {

using Outcome = CallOutcome;

// One call: its words (the archive last but for member names after it),
// the replies on standard input, the files standing in its extraction
// directory before it runs, and whether messages and output share one
// stream (as on a terminal).
struct Case {
    std::string label;
    std::vector<std::string> words;
    std::string answers;
    std::vector<std::string> existing;
    bool one_stream = false;
};

Outcome run(const char *threads, const Case &c, const std::string &out_dir, const std::string &answers_file) {
    setenv("CORVIX_THREADS", threads, 1);
    std::error_code ec;
    std::filesystem::remove_all(out_dir, ec);
    std::filesystem::create_directories(out_dir);
    for (const std::string &name : c.existing) {
        std::filesystem::create_directories(std::filesystem::path(out_dir + "/" + name).parent_path());
        write_file(out_dir + "/" + name, "what stood here before\n");
        // A fixed time, so that a file left standing compares equal.
        const struct timespec times[2] = {{1000000000, 0}, {1000000000, 0}};
        utimensat(AT_FDCWD, (out_dir + "/" + name).c_str(), times, 0);
    }
    write_file(answers_file, c.answers);

    std::vector<std::string> words = c.words;
    words.push_back("-d");
    words.push_back(out_dir);
    const Outcome o = call_in_process(words, answers_file, out_dir, c.one_stream);
    unsetenv("CORVIX_THREADS");
    return o;
}

std::string text(int seed, size_t n) {
    std::string s;
    while (s.size() < n) s += "line " + std::to_string(seed * 7919 + s.size() * 13) + " of member " + std::to_string(seed) + "\n";
    s.resize(n);
    return s;
}

std::string bzip2_of(const std::string &data) {
    std::string out(data.size() + data.size() / 100 + 700, '\0');
    auto length = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &length, const_cast<char *>(data.data()),
                                       static_cast<unsigned>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(length);
    return out;
}

// Stored blocks of `data`, then a last block whose distance code is
// incomplete: the decoder notes it, then decodes "ok".
std::string stream_with_note(const std::string &data) {
    std::string s;
    for (size_t at = 0; at < data.size(); at += 65535) {
        const size_t n = std::min<size_t>(65535, data.size() - at);
        s += '\0';
        put16(s, static_cast<uint32_t>(n));
        put16(s, static_cast<uint32_t>(~n & 0xFFFF));
        s += data.substr(at, n);
    }
    const char *last_block = "05e00120100000800000000000000000000000000000000000000000000000000000000000000000003e7bebff";
    for (const char *p = last_block; *p != '\0'; p += 2) s += static_cast<char>(std::stoi(std::string(p, 2), nullptr, 16));
    return s;
}

// Many members of every size up to 40 KB, of several methods, in folders.
std::string many_members(const TempDir &dir, std::vector<std::string> *names) {
    ZipBuilder zb;
    zb.add("d/", "");
    for (int i = 0; i < 300; ++i) {
        const std::string name = "d/sub" + std::to_string(i % 7) + "/m" + std::to_string(i) + ".txt";
        const std::string data = text(i, static_cast<size_t>(i * i * 37 % 40000));
        ZipMember &m = zb.add(name, data, i % 3 == 0 ? 0 : 8);
        if (i % 11 == 5) {
            m.method = 12;
            m.compressed = bzip2_of(data);
            m.needed_version = 46;
        }
        if (i % 4 == 1) m.internal_attributes = 1;  // text, for -a
        // Times and permissions of their own: the workers set them.
        m.mod_time = dos_time(i % 24, i % 60, (i * 7) % 60);
        if (i % 5 == 2) {
            m.made_by_host = 3;
            m.external_attributes = static_cast<uint32_t>(0100000 | (i % 2 ? 0750 : 0604)) << 16;
        } else if (i % 5 == 4) {
            m.external_attributes = 1;  // read-only
        }
        names->push_back(name);
    }
    return zb.write(dir.file("many.zip"));
}

// Members larger than the output the workers may hold at once.
std::string large_members(const TempDir &dir) {
    ZipBuilder zb;
    for (int i = 0; i < 3; ++i) zb.add("big" + std::to_string(i), text(100 + i, 3 << 20), 8);
    zb.add("huge", std::string(12 << 20, 'z') + text(7, 100000), 8);
    zb.add("stored", text(8, 3 << 20), 0);
    zb.add("after", text(9, 5000), 8);
    return zb.write(dir.file("large.zip"));
}

// Damage of every kind a member can have, between intact members.
std::string damaged_members(const TempDir &dir) {
    ZipBuilder zb;
    // Long enough for the workers to take up the members after it.
    zb.add("first.txt", text(20, 4 << 20), 8);
    zb.add("bad-crc.txt", text(21, 9000), 8).crc = 0x12345678;
    const std::string cut = text(22, 60000);
    zb.add("cut.txt", cut, 8).compressed = deflate_raw(cut).substr(0, 3000);
    zb.add("too-long.txt", text(23, 20000), 8).ucsize = 15000;
    zb.add("tokenized.txt", text(24, 100), 7).compressed = "xxxx";
    zb.add("locked.txt", text(25, 100), 0).flags = 1;
    zb.add("renamed-locally.txt", text(26, 2000), 8).local_name = "other.txt";
    const std::string noted = text(27, (3 << 20) + 12345);  // more than the decoder holds before it writes
    ZipMember &note = zb.add("noted.txt", noted + "ok", 8);
    note.compressed = stream_with_note(noted);
    zb.add("first.txt", text(28, 100), 8).local_offset = 0;  // the first member's bytes again
    zb.add("nowhere.txt", text(29, 100), 8).local_offset = 0x7FFFFFF0;
    zb.add("last.txt", text(30, 50000), 8);
    return zb.write(dir.file("damaged.zip"));
}

// Damage among hundreds of small members, past the first blocks of the
// central directory, whose later blocks the workers take up before the
// driver reads them: a member whose local bytes differ from what its
// central entry says, a repeated entry, a Zip64 entry (where reading ahead
// stops), an entry longer than what is read ahead, and members of no
// interest to a worker.
std::string damage_in_later_blocks(const TempDir &dir) {
    ZipBuilder zb;
    for (int i = 0; i < 150; ++i) zb.add("a" + std::to_string(i) + ".txt", text(100 + i, 200 + 37 * i), 8);
    zb.add("bad-crc.txt", text(21, 9000), 8).crc = 0x12345678;
    const std::string cut = text(22, 6000);
    zb.add("cut.txt", cut, 8).compressed = deflate_raw(cut).substr(0, 300);
    zb.add("too-long.txt", text(23, 2000), 8).ucsize = 1500;
    ZipMember &other_method = zb.add("other-method.txt", text(24, 3000), 8);
    other_method.method = 0;
    other_method.compressed = deflate_raw(text(24, 3000));  // deflated bytes, declared stored
    zb.add("locked.txt", text(25, 100), 0).flags = 1;
    zb.add("renamed-locally.txt", text(26, 2000), 8).local_name = "other.txt";
    zb.add("a0.txt", text(100, 200), 8).local_offset = 0;  // the first member's bytes again
    zb.add("nowhere.txt", text(29, 100), 8).local_offset = 0x7FFFFFF0;
    zb.add("empty.txt", "", 8);
    for (int i = 0; i < 60; ++i) zb.add("b" + std::to_string(i) + ".txt", text(300 + i, 100 + 50 * i), 8);
    // An entry whose comment runs past the room the directory is read
    // ahead into.
    zb.add("commented.txt", text(32, 3000), 8).comment = std::string(65535, 'c');
    for (int i = 60; i < 70; ++i) zb.add("b" + std::to_string(i) + ".txt", text(300 + i, 100 + 50 * i), 8);
    zb.add("zip64.txt", text(31, 5000), 8).zip64 = true;
    for (int i = 0; i < 150; ++i) zb.add("c" + std::to_string(i) + ".txt", text(500 + i, 100 + 29 * i), 8);
    return zb.write(dir.file("later.zip"));
}

std::vector<Case> cases_for(const std::string &archive, const std::vector<std::string> &names) {
    std::vector<std::string> every_third;
    for (size_t i = 0; i < names.size(); i += 3) every_third.push_back(names[i]);
    return {
        {"test", {"-t", archive}, "", {}},
        {"test quietly", {"-tq", archive}, "", {}},
        {"pipe", {"-p", archive}, "", {}},
        {"pipe, messages on the same stream", {"-c", archive}, "", {}, true},
        {"pipe converting text", {"-c", "-a", archive}, "", {}},
        {"extract", {archive}, "", {}},
        {"extract over files, every reply", {archive}, "y\nn\nr\nrenamed.txt\nA\n", every_third},
        {"extract over files, none", {archive}, "y\nN\n", every_third},
        {"extract over files, replies run out", {"-a", archive}, "n\ny\n", every_third},
        {"never overwrite", {"-n", archive}, "", every_third},
        {"always overwrite", {"-o", archive}, "", every_third},
        // Quiet runs, whose members' success prints nothing: their output
        // is written by the workers while the driver goes on.
        {"extract quietly", {"-q", archive}, "", {}},
        {"extract very quietly over files, every reply", {"-qq", archive}, "y\nn\nr\nrenamed.txt\nA\n",
         every_third},
        {"extract quietly, always overwrite", {"-q", "-o", archive}, "", every_third},
        {"extract very quietly, never overwrite", {"-qq", "-n", archive}, "", every_third},
        {"extract very quietly over files, all", {"-qq", archive}, "A\n", every_third},
    };
}

// Runs the call on one thread, on four and on sixteen (more workers than
// a block of small members wakes), expects the same of all, and returns
// the four threads' outcome.
Outcome expect_same_call(const Case &c, const TempDir &dir) {
    const Outcome one = run("1", c, dir.file("out"), dir.file("answers"));
    const auto expect_as_one = [&](const char *threads) {
        SCOPED_TRACE(std::string(threads) + " threads");
        Outcome many = run(threads, c, dir.file("out"), dir.file("answers"));
        EXPECT_EQ(one.result, many.result);
        EXPECT_EQ(one.out, many.out);
        EXPECT_EQ(one.err, many.err);
        EXPECT_EQ(one.files.size(), many.files.size());
        for (size_t i = 0; i < std::min(one.files.size(), many.files.size()); ++i) {
            EXPECT_EQ(one.files[i].first, many.files[i].first);
            EXPECT_TRUE(one.files[i].second == many.files[i].second) << one.files[i].first;
        }
        EXPECT_EQ(one.stamps, many.stamps);
        return many;
    };
    Outcome four = expect_as_one("4");
    expect_as_one("16");
    return four;
}

void expect_same(const std::string &archive, const std::vector<std::string> &names, const TempDir &dir) {
    for (const Case &c : cases_for(archive, names)) {
        SCOPED_TRACE(archive + ": " + c.label);
        expect_same_call(c, dir);
    }
}

TEST(Parallel, ManyMembersAsOnOneThread) {
    TempDir dir;
    std::vector<std::string> names;
    const std::string archive = many_members(dir, &names);
    expect_same(archive, names, dir);
    // The single-threaded run did the work the comparison rests on.
    const Outcome tested = run("1", Case{"", {"-t", archive}, "", {}}, dir.file("one"), dir.file("answers"));
    EXPECT_EQ(tested.result, 0) << tested.err;
    EXPECT_NE(tested.out.find("No errors detected"), std::string::npos);
}

TEST(Parallel, LargeMembersAsOnOneThread) {
    TempDir dir;
    const std::string archive = large_members(dir);
    expect_same(archive, {"big0", "big1", "big2", "huge", "stored", "after"}, dir);
    const Outcome piped = run("4", Case{"", {"-p", archive}, "", {}}, dir.file("many"), dir.file("answers"));
    EXPECT_EQ(piped.result, 0);
    EXPECT_EQ(piped.out.size(), 3 * (3u << 20) + (12u << 20) + 100000 + (3u << 20) + 5000);
}

TEST(Parallel, DamagedMembersAsOnOneThread) {
    TempDir dir;
    const std::string archive = damaged_members(dir);
    expect_same(archive, {"first.txt", "cut.txt", "noted.txt", "last.txt"}, dir);
    // The damage is seen: the note of the incomplete code among others.
    const Outcome tested = run("4", Case{"", {"-t", archive}, "", {}}, dir.file("many"), dir.file("answers"));
    EXPECT_EQ(tested.result, 3);
    EXPECT_NE(tested.err.find("(incomplete d-tree)"), std::string::npos) << tested.err;
    EXPECT_NE(tested.err.find("bad CRC"), std::string::npos);
    EXPECT_NE(tested.err.find("overlaps"), std::string::npos);
}

TEST(Parallel, DamageInLaterBlocksAsOnOneThread) {
    TempDir dir;
    const std::string archive = damage_in_later_blocks(dir);
    expect_same(archive, {"a3.txt", "b7.txt", "c11.txt"}, dir);
    for (const Case &c : {Case{"a selection", {"-t", archive, "c1*", "a*"}, "", {}},
                          Case{"one stream", {"-t", archive}, "", {}, true}}) {
        SCOPED_TRACE(c.label);
        expect_same_call(c, dir);
    }
    // The damage is seen, and the members after it are tested.
    const Outcome tested = run("4", Case{"", {"-t", archive}, "", {}}, dir.file("many"), dir.file("answers"));
    EXPECT_EQ(tested.result, 3);
    EXPECT_NE(tested.err.find("bad CRC"), std::string::npos) << tested.err;
    EXPECT_NE(tested.err.find("overlaps"), std::string::npos);
    EXPECT_NE(tested.out.find("testing: c149.txt"), std::string::npos);
}

// A member whose name came before is compared with the file the run wrote
// for it, with that file's time set, though the workers set it.
TEST(Parallel, UpdateSeesTheTimeOfAFileJustWritten) {
    TempDir dir;
    ZipBuilder zb;
    ZipMember &first = zb.add("x.txt", "first copy\n", 8);
    first.mod_date = dos_date(1990, 1, 1);
    zb.add("y.txt", "between\n", 8);
    zb.add("x.txt", "second copy\n", 8).mod_date = dos_date(2000, 1, 1);
    const std::string archive = zb.write(dir.file("twice.zip"));
    const Outcome many = expect_same_call(Case{"update", {"-uo", archive}, "", {}}, dir);
    EXPECT_EQ(many.result, 0) << many.err;
    ASSERT_EQ(many.files.size(), 2u);
    EXPECT_EQ(many.files[0].second, "second copy\n");
}

// A note on damaged data comes between the bytes before it and those after
// it, also when a worker decoded the member (the member after a long one
// is a worker's).
TEST(Parallel, NoteAmongTheOutputAsOnOneThread) {
    TempDir dir;
    ZipBuilder zb;
    zb.add("long.txt", text(40, 6 << 20), 8);
    const std::string noted = text(41, (3 << 20) + 12345);
    zb.add("noted.txt", noted + "ok", 8).compressed = stream_with_note(noted);
    const std::string archive = zb.write(dir.file("noted.zip"));
    const Case c{"", {"-c", archive}, "", {}, true};
    const Outcome one = run("1", c, dir.file("out"), dir.file("answers"));
    const size_t note = one.out.find("(incomplete d-tree)");
    ASSERT_NE(note, std::string::npos);
    EXPECT_GT(note, (6u << 20) + 100);  // after some of the noted member's bytes
    for (int round = 0; round < 3; ++round) {
        const Outcome many = run("4", c, dir.file("out"), dir.file("answers"));
        EXPECT_EQ(many.out.find("(incomplete d-tree)"), note);
        EXPECT_TRUE(many.out == one.out);
    }
}

// Members whose output cannot be written (a file-size limit stands in for
// a full disk) among small members whose writing a worker does while the
// driver goes on: each question comes where it comes on one thread, before
// anything said or made for the members after it, and each reply has the
// same effect.  Around the failing members come plain small members (with
// -o, made on two threads at once, the first member failing among them),
// one whose name is made safe (a warning), one that makes a directory, one
// that names the failing member's file again, one whose check fails, and
// the end of the archive.
TEST(Parallel, FailedWriteAsOnOneThread) {
    TempDir dir;
    ZipBuilder zb;
    // Members alternate between two folders: a file made on a worker
    // overlaps the making of the next one, which goes into another folder.
    int count = 0;
    const auto folder = [&] { return std::string(count++ % 2 ? "y/" : "x/"); };
    const auto small = [&](const std::string &name, int seed) {
        zb.add(folder() + name, text(seed, 100 + seed % 700), 8);
    };
    std::vector<std::string> failing_names;
    const auto failing = [&](const std::string &name, int seed) {
        failing_names.push_back(folder() + name);
        zb.add(failing_names.back(), text(seed, 9000), 8);
    };
    small("first.txt", 398);
    failing("fail-0.txt", 399);
    for (int i = 0; i < 120; ++i) small("s" + std::to_string(i) + ".txt", i);
    failing("fail-f.txt", 400);
    for (int i = 0; i < 3; ++i) small("u" + std::to_string(i) + ".txt", 410 + i);
    failing("fail-g.txt", 420);
    for (int i = 3; i < 8; ++i) small("u" + std::to_string(i) + ".txt", 410 + i);
    failing("fail-h.txt", 430);
    failing("fail-i.txt", 431);
    failing("fail-j.txt", 432);
    failing("fail-a.txt", 500);
    zb.add("../up.txt", text(501, 300), 8);
    failing("fail-b.txt", 502);
    zb.add("new-dir/inside.txt", text(503, 300), 8);
    zb.add("fail-c.txt", text(504, 9000), 8);
    zb.add("fail-c.txt", text(505, 300), 8);
    failing("fail-e.txt", 506);
    zb.add(folder() + "bad-crc.txt", text(507, 300), 8).crc = 0x12345678;
    for (int i = 0; i < 40; ++i) small("t" + std::to_string(i) + ".txt", 600 + i);
    failing("fail-d.txt", 700);
    const std::string archive = zb.write(dir.file("failing.zip"));
    struct Row {
        std::vector<std::string> options;
        std::string replies;
        bool over_failing = false;  // the failing members' files stand there before
    };
    const std::string every = "y\ny\ny\ny\ny\ny\ny\ny\ny\ny\ny\n";
    const std::vector<Row> rows = {
        {{"-q"}, every},
        {{"-qq"}, every},
        {{"-qq"}, "n\n"},
        {{"-q"}, ""},
        {{"-qq"}, "y\nn\n"},
        {{"-qq"}, "y\ny\nn\n"},
        {{"-qq"}, "y\ny\ny\nn\n"},
        {{"-q"}, "y\ny\ny\ny\ny\ny\ny\ny\ny\nn\n"},
        {{"-q", "-o"}, every},
        {{"-qq", "-o"}, "n\n"},
        {{"-qq", "-o"}, "y\nn\n"},
        {{"-qq", "-o"}, "y\ny\nn\n"},
        {{"-qq", "-o"}, "y\ny\ny\nn\n"},
        {{"-qq", "-o"}, "y\ny\ny\ny\nn\n"},
        {{"-qq", "-o"}, "y\ny\ny\ny\ny\ny\ny\ny\nn\n"},
        {{"-qq", "-o"}, every, true},
        {{"-qq", "-o"}, "y\ny\ny\ny\nn\n", true},
        {{"-qq", "-j"}, every},
    };
    for (const Row &row : rows) {
        std::vector<std::string> words = row.options;
        words.push_back(archive);
        words.push_back("-d");
        words.push_back(dir.file("out"));
        SCOPED_TRACE(words[0] + " " + (words.size() > 4 ? words[1] : "") + ", replies '" + row.replies + "'");
        const auto run_with = [&](const char *threads) {
            std::error_code ec;
            std::filesystem::remove_all(dir.file("out"), ec);
            if (row.over_failing) {
                for (const std::string &name : failing_names) {
                    std::filesystem::create_directories(std::filesystem::path(dir.file("out/" + name)).parent_path());
                    write_file(dir.file("out/" + name), "what stood here before\n");
                }
            }
            RunOptions options;
            options.stdin_data = row.replies;
            options.env = {{"CORVIX_THREADS", threads}};
            options.child_setup = [] {
                signal(SIGXFSZ, SIG_IGN);
                struct rlimit limit = {4096, 4096};
                setrlimit(RLIMIT_FSIZE, &limit);
            };
            RunResult r = run_corvix(words, options);
            std::vector<std::pair<std::string, std::string>> files;
            for (const std::string &name : list_tree(dir.file("out")))
                files.emplace_back(name, std::filesystem::is_regular_file(dir.file("out/" + name))
                                             ? read_file(dir.file("out/" + name))
                                             : std::string("(directory)"));
            return std::make_pair(r, files);
        };
        const auto one = run_with("1");
        // The question was asked, once per failing member reached.
        EXPECT_NE(one.first.err.find("write error (disk full?)"), std::string::npos) << one.first.err;
        EXPECT_EQ(one.first.status, 50);
        for (int round = 0; round < 3; ++round) {
            const auto many = run_with("4");
            EXPECT_EQ(many.first.status, one.first.status);
            EXPECT_EQ(many.first.out, one.first.out);
            EXPECT_EQ(many.first.err, one.first.err);
            EXPECT_TRUE(many.second == one.second) << many.second.size() << " files against " << one.second.size();
        }
    }
}

// Small members whose files a worker and the driver make at once (-o, -n,
// or after an 'A' reply), the members alternating between two folders (a
// file is made on a worker where the next one goes into another folder
// met before), among names that meet: files and a directory standing at
// members' names, a name again in the other folder (one name once paths
// are junked), names apart only in case, a file whose name a later member
// takes as its folder; and members that fail their checks after their
// file would have been made, one read-only, one whose bytes are those of
// the member two before.
TEST(Parallel, FilesMadeOnTwoThreadsAsOnOneThread) {
    TempDir dir;
    ZipBuilder zb;
    int count = 0;
    const auto folder = [&] { return std::string(count++ % 2 ? "x/" : "y/"); };
    const auto small = [&](const std::string &name, int seed) -> ZipMember & {
        return zb.add(folder() + name, text(seed, 50 + seed * 37 % 900), 8);
    };
    const std::string seed_data = text(1, 300);
    zb.add(folder() + "seed.txt", seed_data, 0);
    small("s0.txt", 0);
    small("s1.txt", 1);
    // The bytes of x/s0.txt, which follow the stored member before it.
    small("s0.txt", 0).local_offset = static_cast<uint32_t>(30 + std::string("y/seed.txt").size() + seed_data.size());
    for (int i = 2; i < 12; ++i) small("s" + std::to_string(i) + ".txt", i);
    for (int i = 0; i < 4; ++i) small("dup.txt", 20 + i);
    small("Case.txt", 24);
    small("case.txt", 25);
    small("s12.txt", 26);
    small("p", 28);
    small("s13.txt", 27);
    small("p/q.txt", 29);
    small("dir-here", 30);
    small("old.txt", 31);
    small("old2.txt", 32);
    small("bad-crc.txt", 33).crc = 0x12345678;
    small("s14.txt", 34);
    small("bad-crc2.txt", 35).crc = 0x12345678;
    small("cut.txt", 36).compressed = deflate_raw(text(36, 50 + 36 * 37 % 900)).substr(0, 20);
    small("s15.txt", 37);
    small("read-only.txt", 39).external_attributes = 1;
    for (int i = 16; i < 40; ++i) small("s" + std::to_string(i) + ".txt", 50 + i);
    const std::string archive = zb.write(dir.file("meeting.zip"));
    const std::vector<std::string> existing = {"x/old.txt", "y/old2.txt", "x/dir-here/x", "y/s3.txt",
                                               "x/s4.txt",  "x/s0.txt",   "old.txt",      "s30.txt"};
    for (const Case &c : {
             Case{"always overwrite", {"-qq", "-o", archive}, "", existing},
             Case{"never overwrite", {"-qq", "-n", archive}, "", existing},
             Case{"all, after the first question", {"-qq", archive}, "A\n", existing},
             Case{"always overwrite, quiet", {"-q", "-o", archive}, "", existing},
             Case{"always overwrite, paths junked", {"-qq", "-o", "-j", archive}, "", existing},
         }) {
        SCOPED_TRACE(c.label);
        for (int round = 0; round < 3; ++round) {
            const Outcome many = expect_same_call(c, dir);
            // What the comparison rests on happened: members failed their
            // checks, one overlapped another (but with -n: x/s0.txt stands
            // there and is kept, its bytes unread).
            EXPECT_NE(many.err.find("bad CRC"), std::string::npos) << many.err;
            EXPECT_NE(many.err.find("invalid compressed data"), std::string::npos);
            const bool kept = std::find(c.words.begin(), c.words.end(), "-n") != c.words.end();
            EXPECT_EQ(many.err.find("overlaps") != std::string::npos, !kept);
        }
    }
}

TEST(Parallel, CorpusArchivesAsOnOneThread) {
    const std::string corpus = corpus_dir();
    if (corpus.empty()) GTEST_SKIP() << "the corpus is absent";
    TempDir dir;
    for (const auto &entry : std::filesystem::directory_iterator(corpus)) {
        if (entry.path().extension() != ".zip") continue;
        expect_same(entry.path().string(), {}, dir);
    }
}

}  // namespace
