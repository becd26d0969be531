// Between the forms and the program side of the run time.
#pragma once

namespace forms::detail {

// A form's window went; the last one ends the program's loop.
void formUnloaded();
// End has run: no further event handler is called.
bool ending();
// The window classes of forms and controls, registered once per machine.
void registerClasses();

}  // namespace forms::detail
