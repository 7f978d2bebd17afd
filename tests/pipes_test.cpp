// The pipes and the helper process between two real processes: the child is
// tests/pipe_child, started as the helper would be.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/os_string.hpp"
#include "pipes_test_support.hpp"
#include "windows_pipes.hpp"

namespace qhr {
namespace {

std::span<const std::uint8_t> bytes_of(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

std::string read_to_end(Pipe& pipe) {
    std::string got;
    std::uint8_t buffer[64];
    while (true) {
        auto n = pipe.read(buffer);
        EXPECT_TRUE(n) << n.error().alternate();
        if (!n || *n == 0) {
            return got;
        }
        got.append(reinterpret_cast<const char*>(buffer), *n);
    }
}

struct Child {
    StartedProcess process;
    std::uint32_t session;
};

Child start_child(const std::string& arguments) {
    ConsoleUser user = test::own_console_user();
    auto started = create_helper_process(user, test::child_program(), arguments);
    EXPECT_TRUE(started) << started.error().alternate();
    return Child{started ? std::move(*started) : StartedProcess{}, user.session};
}

TEST(HelperProcess, StartsWithTheHelperEnvironment) {
    ConsoleUser user = test::own_console_user();
    std::filesystem::path out = std::filesystem::temp_directory_path() /
                                fmt::format("qhr-env-{}.txt", current_process_id());
#ifdef _WIN32
    ::_putenv("QHR_TEST_MARK=1");
#else
    ::setenv("QHR_TEST_MARK", "1", 1);
#endif
    auto started = create_helper_process(user, test::child_program(),
                                         fmt::format("env {} 7", display_text(out.native())));
    ASSERT_TRUE(started) << started.error().alternate();
    EXPECT_GT(started->process_id, 0u);
    EXPECT_EQ(wait_exit_code(started->handle), 7u);

    EnvPairs env;
    {
        std::ifstream in(out, std::ios::binary);
        std::string line;
        while (std::getline(in, line)) {
            EnvPair pair = *split_env_string(line);
#ifdef _WIN32
            // Wine puts its own variables into every process it starts.
            if (pair.name.starts_with("WINE")) {
                continue;
            }
#endif
            env.push_back(std::move(pair));
        }
    }
    std::filesystem::remove(out);
    ASSERT_FALSE(env.empty());
    // Nothing of the service's own but the chosen names; PATH only the
    // system's programs.
    EXPECT_EQ(find_env(env, "QHR_TEST_MARK"), std::nullopt);
    std::vector<std::string> names;
    for (const EnvPair& pair : env) {
        names.push_back(pair.name);
    }
#ifdef _WIN32
    // Wine sets SystemRoot and SystemDrive again in each new process, which
    // moves them last: the order is the block's only before that.
    std::ranges::sort(names, {}, env_name_key);
    EXPECT_THAT(names, ::testing::ElementsAre("APPDATA", "COMPUTERNAME", "HOMEDRIVE", "HOMEPATH",
                                              "LOCALAPPDATA", "PATH", "ProgramData", "SystemDrive",
                                              "SystemRoot", "TEMP", "TMP", "USERDOMAIN", "USERNAME",
                                              "USERPROFILE", "windir"));
    auto root = find_env(service_environment(), "SystemRoot");
    ASSERT_TRUE(root);
    EXPECT_EQ(find_env(env, "PATH"), *root + "\\System32");
    EXPECT_EQ(find_env(env, "SystemRoot"), *root);
#else
    EXPECT_EQ(find_env(env, "PATH"), "/usr/bin:/bin");
    EXPECT_EQ(find_env(env, "DISPLAY"), find_env(service_environment(), "DISPLAY"));
    EXPECT_TRUE(std::ranges::is_sorted(names, {}, env_name_key));
    EXPECT_THAT(names,
                ::testing::IsSubsetOf({"DISPLAY", "HOME", "LOGNAME", "PATH", "SHELL", "USER"}));
    EXPECT_TRUE(find_env(env, "HOME"));
#endif
}

TEST(HelperProcess, MissingProgramFails) {
    auto started =
        create_helper_process(test::own_console_user(), test::child_program() + "-missing", "x");
    ASSERT_FALSE(started);
#ifdef _WIN32
    EXPECT_EQ(started.error().message(), "CreateProcessAsUserW");
#else
    EXPECT_EQ(started.error().message(), "execve");
#endif
}

TEST(Pipes, HelperWritesInboundPipe) {
    std::string name = unique_pipe_name("frames");
    auto pipe = create_pipe(name, true, test::own_console_user().sid);
    ASSERT_TRUE(pipe) << pipe.error().alternate();
    Child child = start_child(fmt::format("write {} hello-from-the-helper", name));
    auto taken =
        accept_helper_client(std::move(*pipe), child.process.process_id, true, child.session);
    ASSERT_TRUE(taken) << taken.error().alternate();
    EXPECT_EQ(read_to_end(*taken), "hello-from-the-helper");
    EXPECT_EQ(wait_exit_code(child.process.handle), 0u);
}

TEST(Pipes, HelperReadsOutboundPipe) {
    std::string name = unique_pipe_name("input");
    auto pipe = create_pipe(name, false, test::own_console_user().sid);
    ASSERT_TRUE(pipe) << pipe.error().alternate();
    Child child = start_child(fmt::format("read {} keys", name));
    auto taken =
        accept_helper_client(std::move(*pipe), child.process.process_id, true, child.session);
    ASSERT_TRUE(taken) << taken.error().alternate();
    auto n = taken->write(bytes_of("keys"));
    ASSERT_TRUE(n) << n.error().alternate();
    EXPECT_EQ(*n, 4u);
    taken->close();
    EXPECT_EQ(wait_exit_code(child.process.handle), 0u);
}

TEST(Pipes, ForeignProcessIsCutOffAndRefused) {
    std::string name = unique_pipe_name("input");
    auto pipe = create_pipe(name, false, test::own_console_user().sid);
    ASSERT_TRUE(pipe) << pipe.error().alternate();
    Child child = start_child(fmt::format("read {} never", name));
    // This process stands for the helper: the child is a foreign client.
    auto taken = accept_helper_client(std::move(*pipe), current_process_id(), true, child.session);
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().alternate(),
              fmt::format("the pipe was opened by process {}, not the helper ({}): refused",
                          child.process.process_id, current_process_id()));
    // The child's read ends at once, as the end or an error (it was
    // disconnected), without the text.
    EXPECT_THAT(wait_exit_code(child.process.handle), ::testing::AnyOf(3u, 5u));
    // And the pipe is gone: nobody else can open it now.
    EXPECT_FALSE(open_pipe_end(name, false));
}

TEST(Pipes, SecondInstanceIsRefused) {
    std::string name = unique_pipe_name("frames");
    std::string sid = test::own_console_user().sid;
    auto first = create_pipe(name, true, sid);
    ASSERT_TRUE(first) << first.error().alternate();
    auto second = create_pipe(name, false, sid);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().message(),
              fmt::format("the pipe {} (made by another process first?)", name));
    ASSERT_NE(second.error().cause(), nullptr);
    EXPECT_THAT(second.error().cause()->message(), ::testing::EndsWith(")"));
}

TEST(Pipes, NameHoldingNulIsRefusedNotCut) {
    std::string cut = unique_pipe_name("frames");
    std::string name = cut + std::string(1, '\0') + "x";
    auto pipe = create_pipe(name, true, test::own_console_user().sid);
    ASSERT_FALSE(pipe);
    EXPECT_TRUE(pipe.error().message().starts_with("the pipe ")) << pipe.error().message();
    EXPECT_FALSE(open_pipe_end(cut, true));
    EXPECT_FALSE(open_pipe_end(name, true));
}

TEST(Pipes, EndsGoOneWay) {
    std::string sid = test::own_console_user().sid;
    std::uint8_t buffer[8];

    // A write end cannot read; the client opening first is connected already.
    std::string inbound_name = unique_pipe_name("frames");
    auto inbound = create_pipe(inbound_name, true, sid);
    ASSERT_TRUE(inbound) << inbound.error().alternate();
    auto writer = open_pipe_end(inbound_name, true);
    ASSERT_TRUE(writer) << writer.error().alternate();
    auto read_back = writer->read(buffer);
    EXPECT_TRUE(!read_back || *read_back == 0);
    auto server = accept_helper_client(std::move(*inbound), current_process_id(), false, 0);
    ASSERT_TRUE(server) << server.error().alternate();
    ASSERT_TRUE(writer->write(bytes_of("ab")));
    writer->close();
    EXPECT_EQ(read_to_end(*server), "ab");
    EXPECT_FALSE(server->write(bytes_of("x")));

    // A read end cannot write.
    std::string outbound_name = unique_pipe_name("input");
    auto outbound = create_pipe(outbound_name, false, sid);
    ASSERT_TRUE(outbound) << outbound.error().alternate();
    auto reader = open_pipe_end(outbound_name, false);
    ASSERT_TRUE(reader) << reader.error().alternate();
    EXPECT_FALSE(reader->write(bytes_of("x")));
    // The single instance is taken.
    EXPECT_FALSE(open_pipe_end(outbound_name, true));
}

TEST(Pipes, OpeningAMissingPipeGivesTheSystemsError) {
    auto opened = open_pipe_end(unique_pipe_name("ask"), true);
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().cause(), nullptr);
    EXPECT_THAT(opened.error().message(), ::testing::EndsWith("(os error 2)"));
}

TEST(Pipes, ClientOfAnotherSessionIsRefused) {
    std::string name = unique_pipe_name("answer");
    ConsoleUser user = test::own_console_user();
    auto pipe = create_pipe(name, true, user.sid);
    ASSERT_TRUE(pipe) << pipe.error().alternate();
    Child child = start_child(fmt::format("write {} x", name));
    std::uint32_t other = child.session + 7;
    auto taken = accept_helper_client(std::move(*pipe), child.process.process_id, true, other);
#ifdef _WIN32
    // Windows gives the client's real session; the helper's is made up here.
    ASSERT_FALSE(taken);
    EXPECT_EQ(taken.error().alternate(),
              fmt::format("the pipe was opened from session {}, not the helper's ({}): refused",
                          child.session, other));
#else
    // The helper leads a session of its own, which is what is checked.
    ASSERT_TRUE(taken) << taken.error().alternate();
#endif
    wait_exit_code(child.process.handle);
}

} // namespace
} // namespace qhr
