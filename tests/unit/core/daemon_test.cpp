/*
 * Checks that system_reboot restarts the service only when given the confirmation number, read
 * through the sandbox's command log.
 */
#include <gtest/gtest.h>

#include "core/daemon.h"
#include "test_support.h"

namespace {

TEST(Reboot, OnlyTheConfirmationNumberRestartsTheService) {
    std::string root = test_support::make_sandbox();
    float c = system_reboot_confirmation();
    for (float v : {0.0f, c + 1e-5f, c - 1e-5f, 2.0f}) system_reboot(v);
    EXPECT_FALSE(test_support::file_exists(root + "/sim/commands.log"));
    // A value 2e-6 off still counts as the confirmation, while 1e-5 off did not.
    system_reboot(c + 2e-6f);
    EXPECT_EQ(test_support::read_file(root + "/sim/commands.log"), "emulated: systemctl restart vantorel.service\n");
}

}  // namespace
