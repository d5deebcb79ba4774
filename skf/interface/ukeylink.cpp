// The shared library is skf_core linked whole; this unit only gives the target a source of its own.
namespace ukeylink {
namespace {
[[maybe_unused]] constexpr int kSharedLibraryUnit = 0;
}
}  // namespace ukeylink
