// The read lease that tells whether a file is still open for writing somewhere.
#include "platform/ReadLease.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "TestSupport.h"

namespace {

TEST(ReadLease, RefusedWhileAWriterHoldsTheFileAndKeepsWritersOutWhileHeld) {
    testsupport::TempRoot root;
    const std::string path = root / "m.eml";
    testsupport::WriteFile(path, "x");

    int writer = ::open(path.c_str(), O_WRONLY | O_APPEND);
    ASSERT_GE(writer, 0);
    {
        platform::ReadLease lease(path);
        EXPECT_TRUE(lease.OpenForWriting());
        EXPECT_FALSE(lease.Held());
    }
    ::close(writer);

    {
        platform::ReadLease lease(path);
        EXPECT_FALSE(lease.OpenForWriting());
        ASSERT_TRUE(lease.Held());
        // A writer has to wait for the lease; without waiting it is turned away.
        int late = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
        EXPECT_EQ(late, -1);
        EXPECT_EQ(errno, EWOULDBLOCK);
        if (late >= 0)
            ::close(late);
    }
    int after = ::open(path.c_str(), O_WRONLY | O_NONBLOCK);
    EXPECT_GE(after, 0) << "the lease is given back";
    if (after >= 0)
        ::close(after);
}

TEST(ReadLease, WhatCannotBeLeasedCountsAsNotOpen) {
    testsupport::TempRoot root;
    testsupport::WriteFile(root / "target.eml", "x");
    std::filesystem::create_symlink(root / "target.eml", root / "link.eml");
    for (const std::string& path : {root / "missing.eml", root / "link.eml"}) {
        SCOPED_TRACE(path);
        platform::ReadLease lease(path);
        EXPECT_FALSE(lease.OpenForWriting());
        EXPECT_FALSE(lease.Held());
        EXPECT_EQ(lease.Descriptor(), -1);
    }
}

TEST(ReadLease, WhatTheKernelWillNotLeaseStaysOpenForReading) {
    // The kernel leases regular files only; any refusal but a writer's leaves the opened descriptor to read from.
    testsupport::TempRoot root;
    std::filesystem::create_directories(root / "folder.eml");
    platform::ReadLease lease(root / "folder.eml");
    EXPECT_FALSE(lease.Held());
    EXPECT_FALSE(lease.OpenForWriting());
    EXPECT_GE(lease.Descriptor(), 0);
}

}  // namespace
