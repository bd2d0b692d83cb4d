// Anchors the test-support library so that it always has a source of its own.
namespace agn::testing {
int test_support_anchor = 0;
}
