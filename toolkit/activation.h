#pragma once
// What activating a widget runs, connected one way for the whole program.
//
// A click or a key runs the handler at once. An activation with no display event being
// handled at that level of the main loop comes from an assistive tool, from inside its D-Bus
// call: a modal window opened there would run its loop inside that call, and the tool's next
// request on that connection (a query, say after a key) deadlocks the accessibility bridge,
// which waits to dispatch on the connection the call holds. Such an activation runs once the
// main loop is idle, and not at all once its connection is cut by then: the widget went, or
// its owner disconnected it.
//
// While a modal window is open, a widget outside it does nothing when activated, as a click
// or a key cannot reach it there (GTK's grab): an assistive tool's activation, or one
// deferred from before that window opened, included. Inside the topmost modal window it acts.
// A deferred activation that has not run when a modal window opens does nothing at all, even
// once that window has closed again, as a click queued behind the window's opening is taken
// by its grab: a window closed at once must not come back.
#include <sigc++/connection.h>

#include <functional>
#include <string>

namespace Gtk {
class Widget;
}

namespace pelmor::toolkit {

// Connects what activating the widget runs: a menu item's activation, a tool button's or a
// button's click, check and radio widgets' included. Setting such a widget's state from code
// activates it too: a handler tells a choice from the state it already knows. The handler runs
// guarded: an exception is reported under `where`. Another widget gets no connection.
sigc::connection ConnectActivation(Gtk::Widget& widget, std::string where, std::function<void()> handler);

// Makes an assistive tool's action on a button or a menu item behind a modal window do
// nothing at all, GTK's own part (a check box's tick) included: the tool is told it was
// refused. Once, after the toolkit is up (InitToolkit does it).
void GuardAccessibleActions();

// Counts the modal windows that open from now on (shown modal, or made modal while shown by
// RunModalDialog), for the deferred activations. Once, after the toolkit is up (InitToolkit
// does it).
void WatchModalWindows();
// A modal window opened without a show to count it (a shown window made modal).
void NoteModalWindowOpened();

// A click or a key could reach the widget now: no modal window is open, or the widget lies
// inside the topmost one (or in a menu opened from there).
bool ReachableNow(Gtk::Widget& widget);

}  // namespace pelmor::toolkit
