// Which page table a program was linked with: the front end's build or the shell's stand-in page.
// Compiled once per table (VELBRIN_FRONTEND_STANDIN is 0 or 1), beside the table itself.
#ifndef VELBRIN_FRONTEND_STANDIN
#error "VELBRIN_FRONTEND_STANDIN must be set by the page table's build"
#endif

namespace velbrin::desktop {
bool frontend_is_standin() { return VELBRIN_FRONTEND_STANDIN != 0; }
}  // namespace velbrin::desktop
