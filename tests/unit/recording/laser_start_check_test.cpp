// The recording's start check against the simulated laser controllers.
#include "head/laser_fixture.h"
#include "recording/data_recording.h"

// The recording's start check asks the controllers' real health: with the
// stick, the space and the scanners fine and data not simulated, a silent
// controller refuses the start.
TEST_F(LaserLine, RecordingStartSeesTheControllersHealth) {
    recording_inputs_t in = default_recording_inputs();
    ASSERT_EQ(in.lasers_ok, &get_lasers_OK);
    in.usb_connected = [] { return 1; };
    in.usb_free_mb = [] { return 1000.0f; };
    in.scanners_operating_ok = [] { return 1; };
    in.simulate_mode = [] { return 0u; };
    in.lasers_on_off = [](int) {};
    in.video_recording = [](int) {};
    reset_data_recording_for_test();
    set_recording_inputs(in);
    set_scene("laser_silent 0 1\n");
    laser_management_pass();
    mark("start with a silent laser");
    set_data_recording_state(2);
    EXPECT_EQ(get_data_recording_state(), 0);
    EXPECT_EQ(messages_since("start with a silent laser"),
              std::vector<std::string>{"2 Unable to Start Data Collection due to Laser Fault"});
    set_recording_inputs(default_recording_inputs());
}
