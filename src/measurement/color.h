// Colour of the stripes on three-channel units: CIE 1931 chromaticity
// (x, y) from the mean counts of the red, green and blue channels through a
// user-set 3 x 3 matrix, and the class "White", "Yellow" or "Fail" from two
// boxes in the chromaticity plane ("NA" on one- and two-channel units).
//
// Any thread may call these: the matrix, the boxes and each stripe's result
// (x, y, class) are guarded together, so a reader never gets the x of one
// scan with the y of another.
#pragma once

#include <cstddef>
#include <cstdint>

enum retro_color_class_t : int32_t { COLOR_NA = 0, COLOR_FAIL = 1, COLOR_WHITE = 2, COLOR_YELLOW = 3 };

extern const char* const retro_color_names[4];   // "NA", "Fail", "White", "Yellow"

constexpr int kColorBoxes = 5;
constexpr int kBoxVertices = 4;

struct retro_color_t {
    float color_matrix[9];      // rows give X, Y, Z from the R, G, B counts
    float cie_x[2];             // stripe 0 (left), 1 (right)
    float cie_y[2];
    float box_x[kColorBoxes][kBoxVertices];
    float box_y[kColorBoxes][kBoxVertices];
    int32_t color_class[2];     // retro_color_class_t
};

// The colour step of one stripe (0 or 1; any other value is ignored) from
// the stripe's running mean counts of channels 0, 1 and 2.
void calculate_color(uint32_t stripe, float red, float green, float blue);
// Sets the White and Yellow boxes (boxes 2 to 4 stay zero); returns 0.
int assign_color_boxes();
// Zeroes x, y and the class of both stripes (with the running averages).
void reset_color_results();

float get_color_matrix(uint32_t element);              // element >= 9 reads element 0
// element >= 9: nothing; else the element clamped to -10000..10000, stored
// when store != 0. Returns 0.
int set_color_matrix(uint32_t element, int store, float value);
// The matrix element as the settings file is read: clamped, never stored.
void load_color_matrix_element(uint32_t element, float value);
void set_color_matrix_identity();

float get_ciex(uint32_t stripe);                       // stripe 0, else 1
float get_ciey(uint32_t stripe);
int32_t get_color_class(uint32_t stripe);
// Writes the class name of stripe 0 or 1 ("Fail", "White", "Yellow", else
// "NA") into buf; returns 0.
int get_stripecolor(char* buf, size_t size, uint32_t stripe);
const char* get_stripe_color_name(uint32_t stripe);
// n <= 39: box n / 8, vertex (n / 2) mod 4, y when n is odd, x when even;
// n > 39: x of box 0 vertex 0.
float get_box_coordinates(uint32_t n);
// Even-odd point-in-polygon test over n vertices; n < 1 gives 0.
int pnpoly(int n, const float* xs, const float* ys, float x, float y);

// A consistent copy of the whole record.
retro_color_t get_retro_color();
