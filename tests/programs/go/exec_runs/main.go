// Runs each program named on the command line through os/exec, whose
// fork and exec the Go runtime makes with its own system calls, and prints
// how each run ended. Built twice: with cgo (a dynamically linked program
// that loads the library) and without (a static program).
package main

import (
	"errors"
	"fmt"
	"os"
	"os/exec"
	"syscall"
)

func main() {
	for _, p := range os.Args[1:] {
		out, err := exec.Command(p).Output()
		switch {
		case err == nil:
			fmt.Printf("%s: ok %q\n", p, string(out))
		case errors.Is(err, syscall.EACCES):
			fmt.Printf("%s: EACCES\n", p)
		default:
			fmt.Printf("%s: %v\n", p, err)
		}
	}
}
