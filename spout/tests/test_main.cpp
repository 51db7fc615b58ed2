// Runs the native suites in a registry namespace of their own, so that they
// never see the senders of the user or of another test run, and removes what
// the run left in /dev/shm afterwards.
#include <gtest/gtest.h>

#include <dirent.h>
#include <dlfcn.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdlib>
#include <random>
#include <string>

namespace {

// Under the test script's prefix for the run, whose leftovers it looks for.
std::string unique_namespace() {
    std::random_device random;
    const char* run_prefix = std::getenv("VEMO_TEST_NAMESPACE_PREFIX");
    std::string ns = run_prefix ? run_prefix : "";
    ns += "gt";
    const char digits[] = "0123456789abcdef";
    for (int i = 0; i < 16; ++i) ns += digits[random() % 16];
    return ns;
}

void remove_objects_with_prefix(const std::string& prefix) {
    DIR* directory = ::opendir("/dev/shm");
    if (!directory) return;
    while (dirent* item = ::readdir(directory)) {
        const std::string name = item->d_name;
        if (name.rfind(prefix, 0) == 0) ::shm_unlink(("/" + name).c_str());
    }
    ::closedir(directory);
}

// Mesa's software Vulkan driver (lavapipe) keeps a few allocations, reachable
// from its own globals, until the process ends; but the Vulkan loader unloads
// the driver when the GPU path destroys its instance, and LeakSanitizer then
// finds those blocks referenced from nowhere and reports them as leaks of an
// "<unknown module>" that no suppression can name. Holding the driver loaded
// for the whole run keeps its globals mapped, so the blocks stay reachable and
// nothing needs suppressing: every leak of ours is still reported.
void keep_software_vulkan_driver_loaded() {
#if defined(__SANITIZE_ADDRESS__)
    (void)::dlopen("libvulkan_lvp.so", RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
#endif
}

}  // namespace

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    keep_software_vulkan_driver_loaded();
    // A death test's child is this program run again; it must stay in the
    // namespace of the run that started it, which removes what both left
    // (the child ends without getting here).
    if (const char* parents = std::getenv("VEMO_GTEST_NAMESPACE")) {
        ::setenv("SPOUT_NAMESPACE", parents, 1);
        return RUN_ALL_TESTS();
    }
    const std::string ns = unique_namespace();
    ::setenv("SPOUT_NAMESPACE", ns.c_str(), 1);
    ::setenv("VEMO_GTEST_NAMESPACE", ns.c_str(), 1);
    const int result = RUN_ALL_TESTS();
    remove_objects_with_prefix("spout-" + std::to_string(::geteuid()) + "-" + ns);
    return result;
}
