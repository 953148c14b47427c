/*
 * Tests MX answer parsing and the cancelling of an MX lookup. Answer builds a DNS response in wire
 * format: a 12-byte header, one question for the domain, then records added one by one. Each
 * record's data length is patched in after its data is written, and the answer count is raised by
 * one. The parse tests check ordering by preference, skipping of non-MX records, and refusal of
 * cut-short messages and of compression pointers that leave the message. The last test aims a
 * lookup at a loopback UDP socket that never replies and checks that raising a WorkerSignal ends
 * it long before its time-out.
 */
#include "platform/Dns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "TestSupport.h"
#include "platform/ErrorText.h"
#include "platform/FileDescriptor.h"
#include "platform/WorkerSignal.h"

namespace {

// A DNS answer message built by hand: one question for `domain`, then the given records.
class Answer {
  public:
    explicit Answer(const std::string& domain) {
        // The header is 12 bytes, so the question's name starts at offset 12; the pointer 0xC00C
        // used below (top two bits set, offset 12) refers to it by DNS name compression. The
        // answer count at byte 7 starts at zero.
        m_Bytes = {0x12, 0x34, 0x81, 0x80, 0, 1, 0, 0, 0, 0, 0, 0};  // id, flags, 1 question, counts follow
        Name(domain);
        Short(15);  // MX
        Short(1);   // IN
    }
    void Mx(uint16_t preference, const std::string& host) {
        Record(15, [&] {
            Short(preference);
            Name(host);
        });
    }
    // An MX record whose exchange points back at the question's name.
    void MxToQuestionName(uint16_t preference) {
        Record(15, [&] {
            Short(preference);
            Short(0xC00C);
        });
    }
    void Cname(const std::string& target) {
        Record(5, [&] { Name(target); });
    }
    std::vector<unsigned char> Bytes() const { return m_Bytes; }

  private:
    // Writes owner, type, class and TTL, then reserves 2 bytes for the data length and runs
    // `data`. It then stores the number of bytes written after the reserved pair. For Mx(10,
    // "mx1.example.org") that is 2 for the preference plus 17 for the name, giving 19. Only the
    // count's low byte is raised, so at most 255 records fit.
    template <typename Data>
    void Record(uint16_t type, Data data) {
        Short(0xC00C);  // owner: the question's name
        Short(type);
        Short(1);
        // Two 16-bit halves make the 32-bit TTL of 300.
        Short(0), Short(300);  // ttl
        size_t lengthAt = m_Bytes.size();
        Short(0);
        data();
        size_t length = m_Bytes.size() - lengthAt - 2;
        m_Bytes[lengthAt] = static_cast<unsigned char>(length >> 8);
        m_Bytes[lengthAt + 1] = static_cast<unsigned char>(length);
        ++m_Bytes[7];  // answer count
    }
    void Short(uint16_t value) {
        m_Bytes.push_back(static_cast<unsigned char>(value >> 8));
        m_Bytes.push_back(static_cast<unsigned char>(value));
    }
    // Writes each dot-separated label as a length byte followed by its characters, then a closing
    // zero byte. For "example.org" that is 7 "example" 3 "org" 0, which is 13 bytes; an empty name
    // writes only the zero byte.
    void Name(const std::string& name) {
        size_t begin = 0;
        while (begin < name.size()) {
            size_t dot = name.find('.', begin);
            if (dot == std::string::npos)
                dot = name.size();
            m_Bytes.push_back(static_cast<unsigned char>(dot - begin));
            m_Bytes.insert(m_Bytes.end(), name.begin() + begin, name.begin() + dot);
            begin = dot + 1;
        }
        m_Bytes.push_back(0);
    }
    std::vector<unsigned char> m_Bytes;
};

}  // namespace

TEST(Dns, MxAnswerIsSortedByPreference) {
    Answer answer("example.org");
    answer.Cname("alias.example.org");
    answer.Mx(20, "mx2.example.org");
    answer.Mx(10, "mx1.example.org");
    answer.Mx(30, "mx3.example.org");
    answer.MxToQuestionName(20);
    auto bytes = answer.Bytes();

    std::vector<platform::MxRecord> records;
    ASSERT_TRUE(platform::ParseMxAnswer(bytes.data(), bytes.size(), records));
    std::vector<std::pair<int, std::string>> got;
    for (const auto& r : records)
        got.emplace_back(r.preference, r.host);
    // The CNAME is skipped. The two preference-20 records keep their order in the answer, and the
    // record pointing at the question comes out as "example.org".
    EXPECT_EQ(got,
              (std::vector<std::pair<int, std::string>>{
                  {10, "mx1.example.org"}, {20, "mx2.example.org"}, {20, "example.org"}, {30, "mx3.example.org"}}));
}

TEST(Dns, AnswerWithoutMxGivesAnEmptyList) {
    Answer answer("example.org");
    answer.Cname("alias.example.org");
    auto bytes = answer.Bytes();
    // The stale entry must be cleared: a well-formed answer with no MX records is a success with
    // an empty list.
    std::vector<platform::MxRecord> records{{1, "stale"}};
    ASSERT_TRUE(platform::ParseMxAnswer(bytes.data(), bytes.size(), records));
    EXPECT_TRUE(records.empty());
}

TEST(Dns, MalformedAnswersAreRefused) {
    Answer answer("example.org");
    answer.Mx(10, "mx1.example.org");
    auto bytes = answer.Bytes();
    std::vector<platform::MxRecord> records;
    // Cut anywhere inside the record: never read past the end.
    for (size_t cut = bytes.size() - 1; cut > 12; --cut) {
        EXPECT_FALSE(platform::ParseMxAnswer(bytes.data(), cut, records)) << cut;
    }
    // A compression pointer that points past the message.
    bytes[bytes.size() - 2] = 0xC0;
    bytes[bytes.size() - 1] = 0xFF;
    EXPECT_FALSE(platform::ParseMxAnswer(bytes.data(), bytes.size(), records));
}

// A lookup of a server that never answers ends as soon as its stop signal is raised, not at its time-out.
TEST(Dns, ARaisedStopEndsALookupThatWaitsForItsServer) {
    // Binding to loopback with port 0 lets the kernel choose a free port, which getsockname reads
    // back. Nothing ever reads from or answers on this socket.
    platform::FileDescriptor silent(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof(address);
    ASSERT_EQ(::bind(silent.Get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    ASSERT_EQ(::getsockname(silent.Get(), reinterpret_cast<sockaddr*>(&address), &length), 0);
    const platform::DnsServer server{"127.0.0.1", ntohs(address.sin_port)};

    platform::WorkerSignal stop;
    std::thread raiser([&stop] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        stop.Stop();
    });
    std::vector<platform::MxRecord> records;
    const auto start = std::chrono::steady_clock::now();
    // The time-out given is far longer than the 200 ms before the stop is raised.
    EXPECT_FALSE(platform::MxLookup("example.test", 60000, records, &server, &stop));
    const auto took = std::chrono::steady_clock::now() - start;
    raiser.join();
    EXPECT_EQ(platform::GetLastError(), platform::win32::kOperationAborted);
    // A bound that only a wait for the whole time-out would cross.
    EXPECT_LT(took, std::chrono::seconds(30));
}
