#pragma once
// The privileges of a desktop user on the test's thread, where the tests run as root: root opens
// any device node whatever its mode, and one another program holds in exclusive mode, and reads
// what any user's process runs (/proc/PID/exe), through capabilities. While a UserPrivileges
// lives, the calling thread's effective set lacks those capabilities (they stay permitted and
// come back at its end), so an open is refused as it is refused to a user. For a user who is not
// root nothing changes: such a user has none of them.

#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstdio>

namespace testsupport {

class UserPrivileges {
public:
    UserPrivileges() {
        if (!capget(saved_)) return;
        __user_cap_data_struct lowered[2] = {saved_[0], saved_[1]};
        for (const int capability : {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER, CAP_SYS_ADMIN, CAP_SYS_PTRACE})
            lowered[capability / 32].effective &= ~(1u << (capability % 32));
        lowered_ = capset(lowered);
    }
    ~UserPrivileges() {
        if (lowered_ && !capset(saved_)) {
            std::perror("capset: the test thread's privileges cannot be restored");
            std::abort();
        }
    }
    UserPrivileges(const UserPrivileges&) = delete;
    UserPrivileges& operator=(const UserPrivileges&) = delete;

private:
    // The calling thread's capabilities (id 0: this thread).
    static bool capget(__user_cap_data_struct* data) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capget, &header, data) == 0;
    }
    static bool capset(__user_cap_data_struct* data) {
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        return syscall(SYS_capset, &header, data) == 0;
    }

    __user_cap_data_struct saved_[2] = {};
    bool lowered_ = false;
};

}  // namespace testsupport
