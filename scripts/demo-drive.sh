# Sourced by the scripts that drive the demo road on a virtual display (scripts/run.sh,
# bench/footprint.sh). The main button (sign in, then enter the queue) sits at the same place
# on the accounts and the queue page; the page tests check that this point lies on it.
main_button=(699 281)
press_main() {  # press_main <window id>
  xdotool mousemove --window "$1" "${main_button[0]}" "${main_button[1]}" click 1
}
