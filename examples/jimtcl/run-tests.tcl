# Runs Jim Tcl's test suite from the folder that holds the running jimsh.exe.
cd [file join [file dirname [info nameofexecutable]] tests]
source runall.tcl
