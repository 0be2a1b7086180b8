function labels = nearest_oracle(X, C)
  % Exhaustive nearest-center search with the core's arithmetic: for every point and center the squared
  % differences summed in index order, one sqrt, strict < so that of equally near centers the lower one wins.
  % labels is a double row of 1-based center numbers.
  n = columns(X);
  distances = zeros(columns(C), n);
  for j = 1:columns(C)
    s = zeros(1, n);
    for d = 1:rows(X)
      s = s + (X(d, :) - C(d, j)) .^ 2;
    end
    distances(j, :) = sqrt(s);
  end
  [~, labels] = min(distances, [], 1);   % min returns the first of equal minima
end
