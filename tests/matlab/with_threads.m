function varargout = with_threads(value, fn)
  % Calls fn() with VEXO_THREADS set to `value` and returns its outputs; the setting is unset again however
  % fn ends (the suites run without one).
  setenv('VEXO_THREADS', value);
  unwind_protect
    [varargout{1:nargout}] = fn();
  unwind_protect_cleanup
    unsetenv('VEXO_THREADS');
  end_unwind_protect
end
